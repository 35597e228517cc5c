#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
// Safe for concurrent use. Deflate state (about 270 KiB) is kept between
// calls: allocating and freeing it for every packet costs far more than
// compressing a small packet, as the freed block returns to the system each
// time and comes back with page faults on the next call.
class ZlibCodec final : public Codec {
 public:
  explicit ZlibCodec(size_t maxPacketBytes = kMaxPacketBytes);
  ~ZlibCodec() override;
  ZlibCodec(const ZlibCodec&) = delete;
  ZlibCodec& operator=(const ZlibCodec&) = delete;
  Result<std::string> Encode(const Packet& packet) override;
  Status Decode(std::string_view payload, Packet& packet) override;

 private:
  struct Deflater;
  std::unique_ptr<Deflater> take();
  void give(std::unique_ptr<Deflater> d);

  size_t maxPacketBytes_;
  std::mutex idleMu_;  // guards idle_
  std::vector<std::unique_ptr<Deflater>> idle_;  // reset streams ready for the next Encode
};

std::shared_ptr<Codec> NewZlibCodec();

}  // namespace orvane::orvanenet::packet
