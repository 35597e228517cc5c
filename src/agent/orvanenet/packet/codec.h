#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "binary_message.pb.h"
#include "common/error.h"

namespace orvane::orvanenet::packet {

// The one message of the server link. Unknown fields of a decoded packet stay
// with it and are written again, after the known ones, when it is re-encoded.
using Packet = ::net::Packet;
using PacketStatus = ::net::Status;
using ::net::BAD_REQUEST;
using ::net::ERROR;
using ::net::INTERNAL_ERROR;
using ::net::NOT_FOUND;
using ::net::OK;

// A decompressed packet larger than this is refused like a corrupt one: no
// legitimate request comes near it, and it bounds what a hostile stream can
// make us allocate.
inline constexpr size_t kMaxPacketBytes = 64u * 1024 * 1024;

// Turns packets into WebSocket message payloads and back.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual Result<std::string> Encode(const Packet& packet) = 0;
  virtual Status Decode(std::string_view payload, Packet& packet) = 0;
};

// Proto3 wire format compressed as one zlib stream (level 9, no dictionary).
class ZlibCodec final : public Codec {
 public:
  explicit ZlibCodec(size_t maxPacketBytes = kMaxPacketBytes) : maxPacketBytes_(maxPacketBytes) {}
  Result<std::string> Encode(const Packet& packet) override;
  Status Decode(std::string_view payload, Packet& packet) override;

 private:
  size_t maxPacketBytes_;
};

std::shared_ptr<Codec> NewZlibCodec();

}  // namespace orvane::orvanenet::packet
