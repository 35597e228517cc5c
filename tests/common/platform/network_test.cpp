#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/platform/network.h"

namespace orvane::platform {
namespace {

TEST(Network, FormatsHardwareAddressesAndFlags) {
  struct Case {
    std::vector<uint8_t> addr;
    std::string want;
  };
  // An empty address formats as an empty string. Each byte becomes two lowercase hex digits, and
  // the bytes are joined by colons whatever their count, so one byte gives "ff" and eight bytes
  // give eight pairs.
  for (const auto& c : std::vector<Case>{{{}, ""},
                                         {{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, "02:42:ac:11:00:02"},
                                         {{0xff}, "ff"},
                                         {{0, 1, 2, 3, 4, 5, 6, 7}, "00:01:02:03:04:05:06:07"}}) {
    EXPECT_EQ(FormatHardwareAddr(c.addr), c.want);
  }
  NetInterface ni;
  ni.up = true;
  ni.multicast = true;
  ni.loopback = true;
  // The names come back in a fixed order (up, loopback, multicast) and not in the order the flags
  // were set above.
  EXPECT_EQ(ni.FlagNames(), (std::vector<std::string>{"up", "loopback", "multicast"}));
}

TEST(Network, ListsTheMachineInterfacesLikeSysfs) {
  auto list = Interfaces();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_FALSE(list->empty());
  // The list must come sorted by interface index.
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; }));

  for (const auto& ni : *list) {
    const std::string sys = "/sys/class/net/" + ni.name;
    // An interface with no sysfs folder is not compared with sysfs.
    if (!std::filesystem::exists(sys)) continue;
    int index = 0;
    std::ifstream(sys + "/ifindex") >> index;
    EXPECT_EQ(ni.index, index) << ni.name;
    std::string address;
    std::ifstream(sys + "/address") >> address;
    // sysfs reports an interface with no hardware address as all zeros, for example
    // 00:00:00:00:00:00, and HardwareAddrString is expected to give an empty string for it.
    const bool zero = address.find_first_not_of("0:") == std::string::npos;
    EXPECT_EQ(ni.HardwareAddrString(), zero ? "" : address) << ni.name;
    EXPECT_GT(ni.mtu, 0) << ni.name;
  }

  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->hardwareAddr.empty());
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), "127.0.0.1/8"), lo->addrs.end());
}

}  // namespace
}  // namespace orvane::platform
