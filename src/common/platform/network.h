#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvane::platform {

// One network interface of the machine.
struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool pointToPoint = false;
  bool multicast = false;
  std::vector<uint8_t> hardwareAddr;  // empty when the interface has none
  std::vector<std::string> addrs;     // CIDR form: "192.168.1.2/24", "fe80::1/64"

  // Hardware address as lower-case two-digit hexadecimal bytes joined by
  // ":" ("02:42:ac:11:00:02"); "" when there is none.
  std::string HardwareAddrString() const;

  // Flag names as "up", "broadcast", "loopback", "pointtopoint", "multicast",
  // in that order, only those that are set.
  std::vector<std::string> FlagNames() const;
};

// The machine's network interfaces in the order the system reports them
// (by interface index). Fails only when the list itself cannot be read.
Result<std::vector<NetInterface>> Interfaces();

// Formats a hardware address as NetInterface::HardwareAddrString does.
std::string FormatHardwareAddr(const std::vector<uint8_t>& addr);

}  // namespace orvane::platform
