/*
 * Turns an interface's raw fields into text: the hardware address becomes colon-joined two-digit
 * hex bytes, and the set boolean flags become a list of names.
 */
#include "common/platform/network.h"

namespace orvane::platform {

std::string FormatHardwareAddr(const std::vector<uint8_t>& addr) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(addr.size() * 3);
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += ':';
    // High nibble first, then low: byte 0xac gives "a" then "c"; an empty address yields "".
    out += hex[addr[i] >> 4];
    out += hex[addr[i] & 0xF];
  }
  return out;
}

std::string NetInterface::HardwareAddrString() const { return FormatHardwareAddr(hardwareAddr); }

std::vector<std::string> NetInterface::FlagNames() const {
  std::vector<std::string> out;
  if (up) out.emplace_back("up");
  if (broadcast) out.emplace_back("broadcast");
  if (loopback) out.emplace_back("loopback");
  if (pointToPoint) out.emplace_back("pointtopoint");
  if (multicast) out.emplace_back("multicast");
  return out;
}

}  // namespace orvane::platform
