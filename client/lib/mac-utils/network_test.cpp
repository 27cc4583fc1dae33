#include <korvi-daemon/mac-utils/network.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <tolvkit/testing/machine_needs.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/net_namespace.h>

namespace {

TEST(NetworkAddressKindTest, ClassifiesTexts) {
  const std::string blanks113(113, ' ');
  const struct {
    std::string text;
    int kind;
  } cases[] = {
      // IPv4, with an optional port word
      {"10.0.0.1", network::kIpv4},
      {"10.0.0.1:0", network::kIpv4},
      {"10.0.0.1:65535", network::kIpv4},
      {"10.0.0.1:80 and anything after a blank", network::kIpv4},
      {"  10.0.0.1", network::kIpv4},
      {"255.255.255.255\t", network::kIpv4},
      {"10.0.0.1:80 " + std::string(300, 'x'), network::kIpv4},
      {"10.0.0.256", network::kNotIp},
      {"10.0.0", network::kNotIp},
      {"10.0.0.1:", network::kNotIp},
      {"10.0.0.1:65536", network::kNotIp},
      {"10.0.0.1:-1", network::kNotIp},
      {"10.0.0.1:80x", network::kNotIp},
      {"10.0.0.1 word", network::kNotIp},
      {"10 .0.0.1", network::kNotIp},
      {"-1.0.0.1", network::kNotIp},
      {"4294967297.0.0.1", network::kNotIp},  // beyond 32 bits, never wrapped into range
      {"10.0.0.1:4294967376", network::kNotIp},
      {"", network::kNotIp},
      // IPv6, bare or in brackets with an optional port
      {"fe80::1", network::kIpv6},
      {"[fe80::1]", network::kIpv6},
      {"[fe80::1]:443", network::kIpv6},
      {"::1", network::kIpv6},
      {"1::", network::kIpv6},
      {"::ffff:192.168.1.1", network::kIpv6},
      {"[::ffff:10.0.0.1]:8080", network::kIpv6},
      {"1:2:3:4:5:6:7:8", network::kIpv6},
      {"FFFF:abcd::0000", network::kIpv6},
      {"::1  ", network::kIpv6},
      {"::", network::kNotIp},
      {"fe80::1%en0", network::kNotIp},
      {"1::2::3", network::kNotIp},
      {"12345::1", network::kNotIp},
      {"1:2:3:4:5:6:7:8:9", network::kNotIp},
      {"1:2:3:4:5:6:7", network::kNotIp},
      {" ::1", network::kNotIp},
      {"[fe80::1", network::kNotIp},
      {"[fe80::1]:65536", network::kNotIp},
      {"[fe80::1]x", network::kNotIp},
      {"fe80::g", network::kNotIp},
      // only 128 characters are ever examined: a longer text is no address
      {"1:2:3:4:5:6:7:8" + blanks113, network::kIpv6},
      {"1:2:3:4:5:6:7:8" + blanks113 + " ", network::kNotIp},
      {"[::1]:443 " + std::string(200, 'y'), network::kNotIp},
      {std::string(400, ':') + "1", network::kNotIp},
      {"::ffff:" + std::string(150, '9') + ".1.1.1", network::kNotIp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network::getIPKind(c.text), c.kind) << "\"" << c.text << "\"";
    EXPECT_EQ(network::isIpv4(c.text), c.kind == network::kIpv4) << c.text;
    EXPECT_EQ(network::isIpv6(c.text), c.kind == network::kIpv6) << c.text;
  }
  ASSERT_EQ(("1:2:3:4:5:6:7:8" + blanks113).size(), 128u);
}

TEST(NetworkAddressKindTest, AllZeroBytes) {
  const unsigned char zeros[6] = {};
  const unsigned char mac[6] = {0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(network::is_all_zero(zeros, 6));
  EXPECT_FALSE(network::is_all_zero(mac, 6));
  EXPECT_TRUE(network::is_all_zero(mac, 5));
  EXPECT_TRUE(network::is_all_zero(mac, 0));
}

TEST(NetworkInterfacesTest, IpsListEveryAddressButTheIpv4Loopback) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces);
  tolvkit::testing::ScopedNetNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.refusal();
  // A generated link-local address may come only once the kernel's link-watch work has seen the carrier, after
  // the link is up: none is generated and one is set, so that the list is whole as soon as the link is up.
  ASSERT_EQ(ns.ipEach({{"link", "set", "lo", "up"},
                       {"link", "add", "kv0", "type", "veth", "peer", "kv0p"},
                       {"link", "set", "kv0", "addrgenmode", "none"},
                       {"link", "set", "kv0p", "addrgenmode", "none"},
                       {"addr", "add", "10.20.30.40/24", "dev", "kv0"},
                       {"addr", "add", "2001:db8::5/64", "dev", "kv0", "nodad"},
                       {"addr", "add", "fe80::5/64", "dev", "kv0", "nodad"},
                       {"link", "set", "kv0p", "up"},
                       {"link", "set", "kv0", "up"}}),
            "");

  const std::vector<std::string> ips = network::getIps();
  std::vector<std::string> sorted = ips;
  std::sort(sorted.begin(), sorted.end());
  // Every address but 127.0.0.1, the link-local one with its link's name.
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.20.30.40", "2001:db8::5", "::1", "fe80::5%kv0"}));
  // Callers take the first IPv4 text as the device's address.
  EXPECT_EQ(*std::find_if(ips.begin(), ips.end(), network::isIpv4), "10.20.30.40");
}

TEST(NetworkInterfacesTest, MacsLeaveOutZeroAndVirtualMachineAddresses) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces);
  tolvkit::testing::ScopedNetNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.refusal();
  korvi::testing::LogCapture log;
  ASSERT_EQ(ns.ip({"link", "add", "kv0", "address", "08:00:27:aa:bb:cc", "type", "veth", "peer", "kv1", "address",
                   "00:50:56:01:02:03"}),
            "");

  // Loopback (all zero) and two virtual machines' adapters: nothing, and not the error entry.
  EXPECT_EQ(network::getMAC(), std::vector<std::string>{});

  ASSERT_EQ(ns.ip({"link", "add", "kv2", "address", "02:1a:2b:3c:4d:5e", "type", "veth", "peer", "kv3", "address",
                   "02:1a:2b:3c:4d:5e"}),
            "");
  EXPECT_EQ(network::getMAC(), (std::vector<std::string>{"02:1A:2B:3C:4D:5E", "02:1A:2B:3C:4D:5E"}));

  const std::string lines = log.text();
  EXPECT_NE(lines.find("found MAC: 08:00:27:AA:BB:CC"), std::string::npos) << lines;
  EXPECT_NE(lines.find("found MAC: 00:50:56:01:02:03"), std::string::npos) << lines;
  EXPECT_NE(lines.find("found MAC: 02:1A:2B:3C:4D:5E"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("found MAC: 00:00:00:00:00:00"), std::string::npos) << lines;
}

// In a child whose descriptor limit leaves no room for the system's interface query.
int listWithoutDescriptors() {
  korvi::testing::LogCapture log;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  const rlim_t saved = limit.rlim_cur;
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
  const std::vector<std::string> macs = network::getMAC();
  const std::vector<std::string> ips = network::getIps();
  limit.rlim_cur = saved;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
  if (macs != std::vector<std::string>{"getMAC error"}) return 1;
  if (!ips.empty()) return 2;
  if (!log.contains("Fail to get network interfaces with errno 24")) return 3;
  return 0;
}

TEST(NetworkInterfacesDeathTest, UnlistableInterfacesAreLoggedAndAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(listWithoutDescriptors()), testing::ExitedWithCode(0), "");
}

}  // namespace
