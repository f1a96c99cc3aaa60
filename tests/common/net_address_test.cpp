#include "common/net_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace qb {
namespace {

// The one host:port reader: the listeners of the configuration, peers and nodes (NetAddress::parse), and the
// bootstrap routers (split_host_port with a host name).
TEST(NetAddress, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // none: refused
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"0.0.0.0:27184", "0.0.0.0:27184"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:00080", "1.2.3.4:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4:123456", std::nullopt},
      {"1.2.3.4:8a", std::nullopt},
      {"01.2.3.4:5", std::nullopt},  // nothing a C library could read as octal
      {"1.2.3:5", std::nullopt},
      {"localhost:80", std::nullopt},  // literal addresses only
      {"::1:80", std::nullopt},        // IPv6 only in brackets
      {"[1.2.3.4]:80", std::nullopt},  // IPv4 never in brackets
      {"[::1]80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {std::string("1.2.3.4\0x:80", 11), std::nullopt},  // nothing hides behind a NUL
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = NetAddress::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.canonical) << c.text;
    }
  }
}

TEST(NetAddress, SplitHostPortKeepsHostNames) {
  auto router = split_host_port("router.example.org:6881");
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(router->host, "router.example.org");
  EXPECT_EQ(router->port, 6881);
  EXPECT_FALSE(router->bracketed);
  auto v6 = split_host_port("[::1]:6881");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->bracketed);
  // A bracket that does not close right before the port's colon is refused, not passed on as a host name.
  EXPECT_FALSE(split_host_port("[host]x:80").has_value());
  EXPECT_FALSE(split_host_port("[host:80").has_value());
  EXPECT_FALSE(split_host_port("no-port").has_value());
  EXPECT_TRUE(split_host_port(":80").has_value());  // an empty host is the caller's to refuse
}

// Messages quote outside text the way the JSON writer writes a string.
TEST(QuoteJsonString, OneEscapingRule) {
  EXPECT_EQ(quote_json_string(std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f", 13)),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"");
}

using namespace std::string_literals;

TEST(NetAddress, TextWithANulIsRefused) {
  // The C address parser stops at a NUL: whatever follows one must not pass unseen.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"127.0.0.1\0x:8080"s, false},
      {"127.0.0.1\0:8080"s, false},
      {"127.0.0.1:8080\0"s, false},
      {"[::1\0x]:8080"s, false},
      {std::string(1, '\0') + "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetAddress::parse(c.text).has_value(), c.accepted) << c.text.size();
    // The host:port split used for host names (the bootstrap routers) refuses it as well.
    EXPECT_EQ(split_host_port(c.text).has_value(), c.accepted) << c.text.size();
  }
  EXPECT_FALSE(IpAddress::parse("10.0.0.1\0"s));
  EXPECT_FALSE(split_host_port("router.example\0.evil:6881"s));
  EXPECT_TRUE(split_host_port("router.example:6881"));
}

}  // namespace
}  // namespace qb
