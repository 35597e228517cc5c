/*
 * Turns packets into zlib-compressed protobuf payloads and back. Encode serialises the packet and
 * borrows a deflate stream from a small mutex-guarded idle pool through take. It compresses in a
 * single Z_FINISH call into a buffer sized by deflateBound, then hands the stream to give, which
 * resets it and keeps at most kIdleDeflaters. Decode builds a fresh inflate stream for each call
 * and inflates in 64 KiB steps, refusing output above maxPacketBytes_ before it parses the bytes
 * into the caller's packet.
 */
#include "agent/orvanenet/packet/codec.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace orvane::orvanenet::packet {

namespace {

// Prefers zlib's own text in zs.msg and falls back to the numeric code when zlib set none.
std::string zlibError(int code, const z_stream& zs) {
  if (zs.msg != nullptr) return std::string("zlib: ") + zs.msg;
  return "zlib: error " + std::to_string(code);
}

}  // namespace

// Streams kept for reuse; more concurrent encoders than this allocate their own.
constexpr size_t kIdleDeflaters = 2;

struct ZlibCodec::Deflater {
  z_stream zs{};
  bool ready = false;
  // ready records whether deflateInit succeeded: Encode refuses a stream that is not ready, and
  // the destructor calls deflateEnd only on one that is.
  Deflater() { ready = deflateInit(&zs, Z_BEST_COMPRESSION) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

ZlibCodec::ZlibCodec(size_t maxPacketBytes) : maxPacketBytes_(maxPacketBytes) {}
ZlibCodec::~ZlibCodec() = default;

// Hands out the most recently returned stream. When the pool is empty, the new stream is built
// after the lock is released.
std::unique_ptr<ZlibCodec::Deflater> ZlibCodec::take() {
  {
    std::lock_guard l(idleMu_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return d;
    }
  }
  return std::make_unique<Deflater>();
}

void ZlibCodec::give(std::unique_ptr<Deflater> d) {
  // A stream that fails to reset is destroyed instead of pooled. So is any stream returned while
  // two are already idle.
  if (deflateReset(&d->zs) != Z_OK) return;
  std::lock_guard l(idleMu_);
  if (idle_.size() < kIdleDeflaters) idle_.push_back(std::move(d));
}

Result<std::string> ZlibCodec::Encode(const Packet& packet) {
  std::string raw;
  if (!packet.SerializeToString(&raw)) return Fail("proto: cannot serialise packet");
  // zlib counts input in uInt, so one deflate call cannot take a larger buffer.
  if (raw.size() > std::numeric_limits<uInt>::max()) return Fail("proto: packet too large");

  auto d = take();
  if (!d->ready) return Fail("zlib: compression failed (cannot initialise)");
  // The same stream as compress2 at level 9 writes, made in one call. The
  // output is not zero-filled first: for a large packet that doubled the pages
  // touched, and deflate only writes about half of its bound.
  std::string out;
  int rc = Z_OK;
  // deflateBound is a worst-case size, so one Z_FINISH call can finish the stream. On success the
  // string keeps only what was written: with a 300-byte output, avail_out is n - 300 and 300 bytes
  // stay. On failure it shrinks to empty.
  out.resize_and_overwrite(deflateBound(&d->zs, static_cast<uLong>(raw.size())), [&](char* buf, size_t n) {
    d->zs.next_in = reinterpret_cast<Bytef*>(raw.data());
    d->zs.avail_in = static_cast<uInt>(raw.size());
    d->zs.next_out = reinterpret_cast<Bytef*>(buf);
    d->zs.avail_out = static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
    rc = deflate(&d->zs, Z_FINISH);
    return rc == Z_STREAM_END ? n - d->zs.avail_out : 0;
  });
  // The stream goes back before rc is checked, so a failed encode still reaches deflateReset.
  give(std::move(d));
  if (rc != Z_STREAM_END) return Fail("zlib: compression failed (" + std::to_string(rc) + ")");
  return out;
}

Status ZlibCodec::Decode(std::string_view payload, Packet& packet) {
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return Fail(zlibError(rc, zs));

  std::string raw;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  // Input is handed to zlib in slices of at most uInt max bytes; fed counts the bytes passed so
  // far.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(payload.size(), std::numeric_limits<uInt>::max()));
  size_t fed = zs.avail_in;
  char buf[64 * 1024];
  Status result;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof(buf) - zs.avail_out;
    // The limit is checked before appending, so raw never grows past maxPacketBytes_. With a limit
    // of 64 MiB, a stream inflating to 64 MiB plus one byte fails.
    if (raw.size() + got > maxPacketBytes_) {
      result = Fail("zlib: packet exceeds " + std::to_string(maxPacketBytes_) + " bytes");
      break;
    }
    raw.append(buf, got);
    if (rc == Z_STREAM_END) break;
    // zlib ran out of the current slice while payload bytes remain unfed, so it is given the next
    // slice rather than treated as a cut stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed < payload.size()) {
      size_t more = std::min<size_t>(payload.size() - fed, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data() + fed));
      zs.avail_in = static_cast<uInt>(more);
      fed += more;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // The stream stops before its end: it was cut.
      result = Fail("unexpected EOF");
      break;
    }
    if (rc != Z_OK) {
      result = Fail(zlibError(rc, zs));
      break;
    }
  }
  // Runs on every exit from the loop, whether it succeeded or failed.
  inflateEnd(&zs);
  // An inflate failure returns here, before packet is touched.
  if (!result) return result;

  packet.Clear();
  if (!packet.ParseFromString(raw)) return Fail("proto: cannot parse packet");
  return {};
}

// Uses the default kMaxPacketBytes limit.
std::shared_ptr<Codec> NewZlibCodec() { return std::make_shared<ZlibCodec>(); }

}  // namespace orvane::orvanenet::packet
