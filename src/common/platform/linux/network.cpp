#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/platform/network.h"

namespace orvane::platform {
namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (const uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

std::string cidr(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  if (::inet_ntop(addr->sa_family, src, buf, sizeof buf) == nullptr) return {};
  return fmt::format("{}/{}", buf, prefixLength(mask));
}

int readMtu(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/mtu");
  int mtu = 0;
  if (in >> mtu) return mtu;
  return 0;
}

void setFlags(NetInterface& ni, unsigned flags) {
  ni.up = (flags & IFF_UP) != 0;
  ni.loopback = (flags & IFF_LOOPBACK) != 0;
  ni.broadcast = (flags & IFF_BROADCAST) != 0;
  ni.pointToPoint = (flags & IFF_POINTOPOINT) != 0;
  ni.multicast = (flags & IFF_MULTICAST) != 0;
}

}  // namespace

Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Fail(fmt::format("getifaddrs: {}", std::strerror(errno)));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

  // Every interface has one AF_PACKET entry; its addresses come as separate entries.
  std::map<std::string, NetInterface> byName;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto [entry, inserted] = byName.try_emplace(it->ifa_name);
    NetInterface& ni = entry->second;
    if (inserted) {
      ni.name = it->ifa_name;
      ni.index = static_cast<int>(::if_nametoindex(it->ifa_name));
      ni.mtu = readMtu(ni.name);
      setFlags(ni, it->ifa_flags);
    }
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      ni.index = ll->sll_ifindex;
      setFlags(ni, it->ifa_flags);
      const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      // An all-zero address (loopback, some tunnels) counts as none.
      const bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
      if (nonzero) ni.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
    } else if (family == AF_INET || family == AF_INET6) {
      if (auto text = cidr(it->ifa_addr, it->ifa_netmask); !text.empty()) ni.addrs.push_back(std::move(text));
    }
  }

  std::vector<NetInterface> out;
  out.reserve(byName.size());
  for (auto& [name, ni] : byName) out.push_back(std::move(ni));
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace orvane::platform
