#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qlnk/qlnk_platform.h"
#include "qlnk_test_net.h"

namespace {

using qlnk_test::Bytes;
using qlnk_test::RawSocket;

TEST(QlnkSocket, HostPortTextsSplitAtTheLastColon) {
  struct Case {
    const char* text;
    std::size_t capacity;
    int result;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example.net:7000", 128, 0, "example.net", 7000},
      {":7000", 128, 0, "0.0.0.0", 7000},
      {"a:b:7000", 128, 0, "a:b", 7000},
      {"127.0.0.1:0", 128, 0, "127.0.0.1", 0},
      {"host:65535", 128, 0, "host", 65535},
      {"host", 128, -1, nullptr, 0},
      {"host:", 128, -1, nullptr, 0},
      {"host:70000", 128, -1, nullptr, 0},
      {"host:7000x", 128, -1, nullptr, 0},
      {"host:-1", 128, -1, nullptr, 0},
      {"host: 7", 128, -1, nullptr, 0},
      {"abcd:1", 4, -1, nullptr, 0},
      {"abc:1", 4, 0, "abc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char host[128];
    std::memset(host, 'X', sizeof host);
    std::uint16_t port = 12345;
    ASSERT_EQ(qlnk_os_parse_hostport(c.text, host, c.capacity, &port), c.result);
    if (c.result != 0) continue;
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  std::uint16_t port = 0;
  EXPECT_EQ(qlnk_os_parse_hostport("skipped:99", nullptr, 0, &port), 0);
  EXPECT_EQ(port, 99);
  char small[4];
  EXPECT_EQ(qlnk_os_parse_hostport(":1", small, sizeof small, &port), -1);  // "0.0.0.0" does not fit
  EXPECT_EQ(qlnk_os_parse_hostport(nullptr, small, sizeof small, &port), -1);
  EXPECT_EQ(qlnk_os_parse_hostport("a:1", small, sizeof small, nullptr), -1);
}

TEST(QlnkSocket, AddressesResolveToIpv4Records) {
  QLnkSockAddr a{};
  for (const char* wildcard : {"", "0.0.0.0"}) {
    ASSERT_EQ(qlnk_os_resolve_sockaddr(wildcard, 7000, &a), 0);
    EXPECT_EQ(a.family, kQLnkAfInet);
    EXPECT_EQ(qlnk_sockaddr_port(&a), 7000);
    EXPECT_EQ(a.port[0], 7000 >> 8);  // network order
    EXPECT_EQ(a.addr[0] | a.addr[1] | a.addr[2] | a.addr[3], 0);
  }
  ASSERT_EQ(qlnk_os_resolve_sockaddr(nullptr, 1, &a), 0);
  ASSERT_EQ(qlnk_os_resolve_sockaddr("10.1.2.3", 9, &a), 0);
  const QLnkSockAddr expect = qlnk_sockaddr_ipv4(10, 1, 2, 3, 9);
  EXPECT_EQ(std::memcmp(&a, &expect, sizeof a), 0);
  ASSERT_EQ(qlnk_os_resolve_sockaddr("localhost", 80, &a), 0);
  EXPECT_EQ(a.addr[0], 127);
  EXPECT_EQ(qlnk_sockaddr_port(&a), 80);
  EXPECT_EQ(qlnk_os_resolve_sockaddr("no-such-host.invalid", 80, &a), -1);
  EXPECT_EQ(qlnk_os_resolve_sockaddr("1.2.3.4", 80, nullptr), -1);

  // Equal means family, port and address; the tail is not compared.
  QLnkSockAddr b = expect;
  b.zero[3] = 1;
  EXPECT_EQ(qlnk_sockaddr_equal(&expect, &b), 1);
  b.port[1] ^= 1;
  EXPECT_EQ(qlnk_sockaddr_equal(&expect, &b), 0);
}

TEST(QlnkSocket, DatagramsCrossLoopbackWithTheirSender) {
  EXPECT_EQ(qlnk_os_startup(), 0);
  RawSocket a;
  RawSocket b;
  ASSERT_TRUE(a.ok() && b.ok());
  // Nothing waiting: the failure says it would block.
  std::uint8_t buf[64];
  int would_block = 7;
  EXPECT_EQ(qlnk_os_recvfrom(b.socket(), buf, sizeof buf, nullptr, &would_block), -1);
  EXPECT_EQ(would_block, 1);
  EXPECT_EQ(qlnk_os_poll_recv(b.socket(), 0), 0);

  EXPECT_EQ(a.send_to(b.port(), Bytes{1, 2, 3}), 3);
  ASSERT_EQ(qlnk_os_poll_recv(b.socket(), 1000), 1);
  QLnkSockAddr from{};
  ASSERT_EQ(qlnk_os_recvfrom(b.socket(), buf, sizeof buf, &from, &would_block), 3);
  EXPECT_EQ(would_block, 0);
  EXPECT_EQ(buf[2], 3);
  const QLnkSockAddr a_addr = a.address();
  EXPECT_EQ(qlnk_sockaddr_equal(&from, &a_addr), 1);

  EXPECT_EQ(qlnk_os_setsockopt_broadcast(a.socket(), 5), 0);
  EXPECT_EQ(qlnk_os_setsockopt_reuseaddr(a.socket(), 1), 0);
  EXPECT_EQ(qlnk_os_setsockopt_recvbuf(a.socket(), 65536), 0);
  EXPECT_EQ(qlnk_os_poll_recv(kQLnkInvalidSocket, 0), -1);
  EXPECT_EQ(qlnk_os_socket_valid(kQLnkInvalidSocket), 0);

  QLnkSocket s = qlnk_os_socket_create_dgram();
  ASSERT_EQ(qlnk_os_socket_valid(s), 1);
  qlnk_os_socket_destroy(&s);
  EXPECT_EQ(s, kQLnkInvalidSocket);
  qlnk_os_socket_destroy(&s);
  qlnk_os_socket_destroy(nullptr);
}

TEST(QlnkSocket, ClocksRandomBytesAndSleep) {
  // Milliseconds since 1970: after 2024 and before 2100.
  EXPECT_GT(qlnk_os_wall_ms(), 1704067200000ull);
  EXPECT_LT(qlnk_os_wall_ms(), 4102444800000ull);

  const std::int64_t before = qlnk_os_monotonic_ms();
  qlnk_os_sleep_micros(2000);
  EXPECT_GE(qlnk_os_monotonic_ms() - before, 2);
  qlnk_os_sleep_micros(0);

  qlnk_os_test_set_monotonic_ms(123456);
  EXPECT_EQ(qlnk_os_monotonic_ms(), 123456);
  qlnk_os_test_clear_monotonic();
  EXPECT_GE(qlnk_os_monotonic_ms(), before);

  EXPECT_EQ(qlnk_os_random_bytes(nullptr, 0), 0);
  EXPECT_EQ(qlnk_os_random_bytes(nullptr, 4), -1);
  std::uint8_t a[37] = {};
  std::uint8_t b[37] = {};
  ASSERT_EQ(qlnk_os_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(qlnk_os_random_bytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
