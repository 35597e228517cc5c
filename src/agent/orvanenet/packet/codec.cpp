#include "agent/orvanenet/packet/codec.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace orvane::orvanenet::packet {

namespace {

std::string zlibError(int code, const z_stream& zs) {
  if (zs.msg != nullptr) return std::string("zlib: ") + zs.msg;
  return "zlib: error " + std::to_string(code);
}

}  // namespace

Result<std::string> ZlibCodec::Encode(const Packet& packet) {
  std::string raw;
  if (!packet.SerializeToString(&raw)) return Fail("proto: cannot serialise packet");
  if (raw.size() > std::numeric_limits<uLong>::max()) return Fail("proto: packet too large");

  uLongf bound = compressBound(static_cast<uLong>(raw.size()));
  std::string out(bound, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) return Fail("zlib: compression failed (" + std::to_string(rc) + ")");
  out.resize(bound);
  return out;
}

Status ZlibCodec::Decode(std::string_view payload, Packet& packet) {
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return Fail(zlibError(rc, zs));

  std::string raw;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(payload.size(), std::numeric_limits<uInt>::max()));
  size_t fed = zs.avail_in;
  char buf[64 * 1024];
  Status result;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof(buf) - zs.avail_out;
    if (raw.size() + got > maxPacketBytes_) {
      result = Fail("zlib: packet exceeds " + std::to_string(maxPacketBytes_) + " bytes");
      break;
    }
    raw.append(buf, got);
    if (rc == Z_STREAM_END) break;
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
  inflateEnd(&zs);
  if (!result) return result;

  packet.Clear();
  if (!packet.ParseFromString(raw)) return Fail("proto: cannot parse packet");
  return {};
}

std::shared_ptr<Codec> NewZlibCodec() { return std::make_shared<ZlibCodec>(); }

}  // namespace orvane::orvanenet::packet
