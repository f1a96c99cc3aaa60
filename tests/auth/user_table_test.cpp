/*
 * Feeds text to parse_password_file and files on disk to read_password_file, and compares results
 * down to the exact error text, so a reworded message fails here. Reading answers for the size
 * limit, valid UTF-8 and operating-system errors; parsing answers for line syntax, accepted hash
 * schemes, repeated names and the number of users. Parse errors carry a line number, so many
 * inputs place the bad entry after good, blank or comment lines. Some tests go on to
 * verify_password, to show that a stored hash still matches its password.
 */
#include "auth/user_table.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "auth/detail/apr1_md5.hpp"
#include "auth/password_hash.hpp"
#include "oracle.hpp"
#include "support/auth_fixture.hpp"

namespace qb::auth {
namespace {

using test::alice_bcrypt;
const std::string bob_apr1 = "$apr1$TOPRewS8$c7T8Lqra6hBTUoBcIsc4/.";  // "bob-pw"

// The name doubles as the text to hash and the salt is fixed, so lines are repeatable and distinct
// names give distinct valid entries. A test built from them can then fail only on repetition or
// count.
std::string apr1_line(const std::string& user) { return user + ":" + detail::apr1_md5(user, "salt") + "\n"; }

// Binary mode writes the bytes unchanged. The temporary stream is destroyed at the end of the
// statement, which flushes and closes the file before the caller reads it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Folds success and failure into one string, so a table can hold both. It uses message(), which
// leaves out the causes that report() appends.
std::string message_of(const Result<UserTable>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(ParsePasswordFile, FixtureWithCommentsCrLfAndIndentation) {
  test::TempDir dir;
  auto text = read_password_file(std::string(QB_TEST_DATA_DIR) + "/mixed.htpasswd");
  ASSERT_TRUE(text) << text.error().report();
  auto users = parse_password_file(*text);
  ASSERT_TRUE(users) << users.error().report();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ(users->begin()->first, "alice");  // byte-wise order
  EXPECT_EQ(*users->at("alice"), alice_bcrypt);
  EXPECT_EQ(*users->at("bob"), bob_apr1);  // the text after a second colon is not part of the hash
  EXPECT_EQ(*users->at("carol"), "$apr1$abcdefgh$3IGJd15YsFlj43CSK5i5U1");
  // Proves that cutting the line at the second colon took nothing away from the hash itself.
  EXPECT_TRUE(*verify_password("bob-pw", *users->at("bob")));
}

TEST(ParsePasswordFile, EntryErrorsNameTheirLine) {
  // Drops the seven characters of version and cost, in the form "$2b$04$", and keeps the 53 of
  // salt and digest. The cases below put their own prefix in front, so only version and cost vary.
  const std::string b53 = alice_bcrypt.substr(7);
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"alice:" + alice_bcrypt + "\n", "ok"},
      {"alice:" + alice_bcrypt, "ok"},
      {"#only\n\n   \n# comments\n", "auth.htpasswd_file must contain at least one user"},
      {"", "auth.htpasswd_file must contain at least one user"},
      {"\nno colon here\n", "invalid auth.htpasswd_file entry on line 2"},
      {":" + bob_apr1, "invalid auth.htpasswd_file entry on line 1"},
      {"bob :" + bob_apr1, "ok"},  // a blank before the colon is part of the name
      {"bob: " + bob_apr1, "invalid auth.htpasswd_file entry on line 1"},
      {std::string(256, 'u') + ":" + bob_apr1, "ok"},
      {std::string(257, 'u') + ":" + bob_apr1, "invalid auth.htpasswd_file entry on line 1"},
      {"b\x01ob:" + bob_apr1, "invalid auth.htpasswd_file entry on line 1"},
      {"b\xC2\x85ob:" + bob_apr1, "invalid auth.htpasswd_file entry on line 1"},  // U+0085, a C1 control
      {"b\xC2\xA0ob:" + bob_apr1, "ok"},                                          // U+00A0 inside the name
      {"\xE3\x80\x80"
       "bob:" +
           bob_apr1 + "\xE3\x80\x80",
       "ok"},  // U+3000 trimmed at both ends
      {"a:$2b$04$" + b53 + "\nb:$2y$15$" + b53, "invalid auth.htpasswd_file entry on line 2"},
      {"a:$2b$03$" + b53, "invalid auth.htpasswd_file entry on line 1"},
      {"a:$2x$04$" + b53, "invalid auth.htpasswd_file entry on line 1"},
      {"a:$2b$+5$" + b53, "ok"},  // "+5" reads as cost 5
      {"a:$2b$+3$" + b53, "invalid auth.htpasswd_file entry on line 1"},
      {"a:$2b$-4$" + b53, "invalid auth.htpasswd_file entry on line 1"},
      {"a:$5$twZlfde018mMeLQb$e5J5kBx..QzB4YLm.rQCZMbn7welh9/Qxmc1r3jSC67",
       "invalid auth.htpasswd_file entry on line 1"},
      {"a:{SHA}oPFJCiDQIRyZe0S8NX4Zct6riuM=", "invalid auth.htpasswd_file entry on line 1"},
      {"a:EEroEqS3eBoaY", "invalid auth.htpasswd_file entry on line 1"},
      {"x:" + bob_apr1 + "\nbad\n", "invalid auth.htpasswd_file entry on line 2"},  // first bad line ends it
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(parse_password_file(c.text)), c.expected) << c.text;
}

TEST(ParsePasswordFile, RepeatedUserFailsOnTheRepeatedLine) {
  std::string text = "# users\n" + apr1_line("a") + apr1_line("u") + "\n\n" + apr1_line("b") + apr1_line("u");
  EXPECT_EQ(message_of(parse_password_file(text)), "invalid auth.htpasswd_file entry on line 7");
}

TEST(ParsePasswordFile, AtMost64Users) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += apr1_line("user" + std::to_string(i));
  auto users = parse_password_file(text);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 64u);
  text += "# a comment\n" + apr1_line("user64");
  EXPECT_EQ(message_of(parse_password_file(text)), "invalid auth.htpasswd_file entry on line 66");
}

TEST(ParsePasswordFile, AcceptsWhatHtpasswdWritesAndRefusesOtherSchemes) {
  QB_REQUIRE_TOOL(test::htpasswd_tool);
  // Cost 4 is the lowest that bcrypt allows, which keeps hashing and verifying quick.
  auto bcrypt = test::htpasswd_entry({"-nbB", "-C", "4"}, "b", "bcrypt-pw");
  auto apr1 = test::htpasswd_entry({"-nbm"}, "m", "apr1-pw");
  auto users = parse_password_file(bcrypt + "\n" + apr1 + "\n");
  ASSERT_TRUE(users) << users.error().report();
  EXPECT_TRUE(*verify_password("bcrypt-pw", *users->at("b")));
  EXPECT_TRUE(*verify_password("apr1-pw", *users->at("m")));

  for (std::string flag : {"-nb2", "-nb5", "-nbs", "-nbd", "-nbp"}) {
    auto entry = test::htpasswd_entry({flag}, "s", "secret");
    EXPECT_EQ(message_of(parse_password_file(apr1 + "\n" + entry + "\n")), "invalid auth.htpasswd_file entry on line 2")
        << entry;
  }
}

TEST(ReadPasswordFile, SizeLimitAndErrors) {
  test::TempDir dir;
  std::string entry = "alice:" + alice_bcrypt + "\n";
  // The 2 stands for the "#" and the final newline, so entry, comment and newline add up to
  // exactly the limit.
  std::string padded = entry + "#" + std::string(max_password_file_bytes - entry.size() - 2, 'c') + "\n";
  ASSERT_EQ(padded.size(), 65536u);
  write_file(dir / "exact", padded);
  auto exact = read_password_file(dir / "exact");
  ASSERT_TRUE(exact) << exact.error().report();
  EXPECT_TRUE(parse_password_file(*exact));

  write_file(dir / "over", padded + "c");
  auto over = read_password_file(dir / "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().report(), "auth.htpasswd_file exceeds 64 KiB");

  // Oversized even when the limit cuts a multi-byte character.
  write_file(dir / "over_utf8", padded.substr(0, 65535) + "\xC3\xA9");
  // 65535 bytes plus a two-byte character make 65537, so the limit falls between the two bytes.
  // The size error must win over the complaint about invalid UTF-8.
  EXPECT_EQ(read_password_file(dir / "over_utf8").error().report(), "auth.htpasswd_file exceeds 64 KiB");

  // 0xE9 opens a three-byte UTF-8 sequence, but "x" cannot continue it.
  write_file(dir / "latin1", "al\xE9x:" + bob_apr1 + "\n");
  EXPECT_EQ(read_password_file(dir / "latin1").error().report(),
            "failed to read auth.htpasswd_file\n\nCaused by:\n    stream did not contain valid UTF-8");

  auto missing = read_password_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open auth.htpasswd_file");
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  // Opening a directory for reading succeeds on Linux and only the read fails, hence "failed to
  // read" here and "failed to open" for the missing file.
  auto directory = read_password_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "failed to read auth.htpasswd_file");
  EXPECT_EQ(directory.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

}  // namespace
}  // namespace qb::auth
