// Server-link payloads: zlib-compressed packets from the management server.
#include "agent/orvanenet/packet/codec.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto codec = std::make_shared<orvanenet::packet::ZlibCodec>(1u << 20);
  orvanenet::packet::Packet packet;
  if (!codec->Decode(fuzz::AsText(data, size), packet)) return 0;
  // What we decoded we must be able to send back unchanged.
  auto encoded = codec->Encode(packet);
  if (!encoded) fuzz::Broken("a decoded packet does not encode");
  orvanenet::packet::Packet again;
  if (!codec->Decode(*encoded, again)) fuzz::Broken("an encoded packet does not decode");
  if (again.SerializeAsString() != packet.SerializeAsString()) fuzz::Broken("packet changed in a round trip");
  return 0;
}
