/*
 * Feeds raw header values to the Basic and Bearer parsers and compares the outcome with tables of
 * accepted and refused inputs. Each table row holds a list of values, since a request may carry
 * none, one or several, and the loop passes them on as string views. Basic rows are mostly built
 * with a local encoder, so the parser's decoder is not tested against itself, and the result is
 * flattened to one string for comparison. Bearer rows share one expected token and check only a
 * yes or no. The last test covers the string comparison by its results, not its timing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/basic_credentials.hpp"
#include "auth/bearer_token.hpp"

namespace qb::auth {
namespace {

// Encodes three bytes at a time as four characters of six bits each. A short last group is filled
// with zero bits and padded: "a:b" gives "YTpi", while "a:bc" leaves one byte over and gives
// "YTpiYw==".
std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char matters for bytes from 0x80 up: a negative char would sign-extend
    // and set the bits of its neighbours in the group.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[n & 63] : '=';
  }
  return out;
}

// The brackets keep an empty password apart from no credentials: "bob:" gives "user=[bob]
// password=[]", a refused header gives "none".
std::string describe(const std::optional<BasicCredentials>& c) {
  return c ? "user=[" + c->user + "] password=[" + c->password + "]" : "none";
}

TEST(BasicCredentials, Table) {
  struct Case {
    std::vector<std::string> values;
    std::string expected;
  };
  const std::string alice = base64("alice:secret");
  // The two long rows lie on either side of the 4096-byte limit: 3002 bytes encode to 4004
  // characters, 4010 with "Basic ", while 3102 bytes encode to 4136, 4142 in total.
  const std::vector<Case> cases = {
      {{"Basic " + alice}, "user=[alice] password=[secret]"},
      {{"basic " + alice}, "user=[alice] password=[secret]"},
      {{"BASIC " + alice}, "user=[alice] password=[secret]"},
      {{"Basic  \t" + alice + " \t"}, "user=[alice] password=[secret]"},  // white space around the token
      {{"Basic\t" + alice}, "none"},                                      // the scheme ends at a space only
      {{"Basic"}, "none"},
      {{"Bearer " + alice}, "none"},
      {{"Basicx " + alice}, "none"},
      {{}, "none"},
      {{"Basic " + alice, "Basic " + alice}, "none"},  // a repeated header carries no credentials
      {{"Basic " + base64("a:b:c::")}, "user=[a] password=[b:c::]"},
      {{"Basic " + base64("bob:")}, "user=[bob] password=[]"},
      {{"Basic " + base64(":pw")}, "none"},
      {{"Basic " + base64("nocolon")}, "none"},
      {{"Basic " + base64("")}, "none"},
      {{"Basic " + base64("u:p\x01")}, "none"},  // control character in the password
      {{"Basic " + base64("u\x7F:p")}, "none"},
      {{"Basic " + base64("u:p\xC2\x9F")}, "none"},  // U+009F
      {{"Basic " + base64("\xC3\xA9:\xC3\xA0")}, "user=[\xC3\xA9] password=[\xC3\xA0]"},
      {{"Basic " + base64("u:\xFF")}, "none"},  // not UTF-8
      {{"Basic YWxpY2U6c2VjcmV0"}, "user=[alice] password=[secret]"},
      {{"Basic YTpi"}, "user=[a] password=[b]"},
      {{"Basic YTpiYw"}, "none"},    // padding left out
      {{"Basic YTpiYw="}, "none"},   // wrong padding
      {{"Basic YTpiYx=="}, "none"},  // non-zero trailing bits
      {{"Basic YTpiYw=="}, "user=[a] password=[bc]"},
      {{"Basic YTpi\tYw=="}, "none"},
      {{"Basic YTp-Yw=="}, "none"},  // URL-safe alphabet
      {{"Basic " + alice + "\x80"}, "none"},
      {{"Basic " + base64("u:" + std::string(3000, 'p'))}, "user=[u] password=[" + std::string(3000, 'p') + "]"},
      {{"Basic " + base64("u:" + std::string(3100, 'p'))}, "none"},  // over 4096 bytes of header value
  };
  for (const auto& c : cases) {
    // The views point into the strings of the row, which outlive the call.
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    // The row without values has no first element to print, so the message must test for that
    // before indexing.
    EXPECT_EQ(describe(basic_credentials(views)), c.expected) << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST(BearerToken, Table) {
  // The blank inside the token shows that everything after the first space is compared, not just
  // the next word.
  const std::string token = "s3cret token";
  struct Case {
    std::vector<std::string> values;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"Bearer s3cret token"}, true},
      {{"bearer s3cret token"}, true},
      {{"BeArEr s3cret token"}, true},
      {{"Bearer  s3cret token"}, false},  // a second blank belongs to the token
      {{"Bearer s3cret toke"}, false},
      {{"Bearer s3cret tokenn"}, false},
      {{"Bearer\ts3cret token"}, false},
      {{"Bearer"}, false},
      {{"Basic s3cret token"}, false},
      {{}, false},
      {{"Bearer s3cret token", "Bearer s3cret token"}, false},
      {{"Bearer s3cret token\x01"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    EXPECT_EQ(bearer_token_matches(views, token), c.accepted) << (c.values.empty() ? "" : c.values[0]);
  }
  // A tab is accepted inside the token, although it does not count as the separator after the
  // scheme.
  std::vector<std::string_view> tabbed{"Bearer a\tb"};
  EXPECT_TRUE(bearer_token_matches(tabbed, "a\tb"));
}

TEST(ConstantTimeEqual, LengthsAndBytes) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  // A missing byte counts as zero, but the length difference still tells them apart.
  EXPECT_FALSE(constant_time_equal(std::string("ab\0", 3), "ab"));
}

}  // namespace
}  // namespace qb::auth
