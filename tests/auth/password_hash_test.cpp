/*
 * Checks password hashing and verification against outside tools where they are installed, and
 * against the functions' own round trips elsewhere. APR1 digests are compared with openssl output,
 * hashes made by htpasswd must verify here, and a hash made here must verify there. Verification
 * has two levels: an error means the hash or password cannot be used, while a value of false means
 * a plain mismatch, so tests look at the result before its value. The final table covers which
 * hash strings are accepted by form alone.
 */
#include "auth/password_hash.hpp"

#include <gtest/gtest.h>

#include "auth/detail/apr1_md5.hpp"
#include "oracle.hpp"

namespace qb::auth {
namespace {

using test::htpasswd_entry;

// Cuts at the first colon, which ends the user name: "u:$apr1$..." becomes "$apr1$...". Without a
// colon, npos + 1 wraps to 0 and the whole entry comes back.
std::string hash_of(const std::string& entry) { return entry.substr(entry.find(':') + 1); }

TEST(Apr1Md5, MatchesOpenSslForPasswordAndSaltLengths) {
  QB_REQUIRE_TOOL(test::openssl_tool);
  // Password lengths around the 16-byte blocks of the digest, the empty password, a long one, 1- and 8-byte salts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "x"},
      {"a", "abcdefgh"},
      {"fifteen-bytes!!", "Zz09./"},
      {"sixteen-bytes!!!", "salt"},
      {"seventeen-bytes!!", "s"},
      {std::string(100, 'p'), "12345678"},
      {"p\xC3\xA4ss w\xC3\xB6rd:with colon", "q.W/e"},
  };
  for (const auto& [password, salt] : cases) {
    auto r = test::run_process({test::openssl_tool, "passwd", "-apr1", "-salt", salt, password});
    ASSERT_EQ(r.status, 0) << r.err;
    // openssl ends its output with a newline, so one is added to the digest before comparing.
    EXPECT_EQ(detail::apr1_md5(password, salt) + "\n", r.out) << "password " << password << " salt " << salt;
  }
}

TEST(VerifyPassword, AcceptsEntriesWrittenByHtpasswd) {
  QB_REQUIRE_TOOL(test::htpasswd_tool);
  struct Case {
    std::vector<std::string> flags;
    std::string password;
  };
  // Cost 4 means 2^4 = 16 rounds, which keeps the bcrypt rows quick.
  const std::vector<Case> cases = {
      {{"-nbB", "-C", "4"}, "bcrypt secret"},      // $2y$
      {{"-nbm"}, "apr1 secret"},                   // $apr1$
      {{"-nbm"}, std::string(100, 'x')},           // APR1 has no length limit
      {{"-nbB", "-C", "4"}, "\xC3\xA9t\xC3\xA9"},  // UTF-8 bytes
  };
  for (const auto& c : cases) {
    std::string hash = hash_of(htpasswd_entry(c.flags, "u", c.password));
    auto yes = verify_password(c.password, hash);
    ASSERT_TRUE(yes) << hash << ": " << yes.error().report();
    EXPECT_TRUE(*yes) << hash;
    // One extra byte must change the result. For the 100-byte APR1 password this also shows that
    // its tail is not cut off.
    auto no = verify_password(c.password + "x", hash);
    ASSERT_TRUE(no);
    EXPECT_FALSE(*no) << hash;
    EXPECT_FALSE(*verify_password("", hash)) << hash;
  }
}

TEST(VerifyPassword, BcryptVersionsAreEquivalent) {
  // One hash written as 2a, 2b and 2y verifies the same password.
  auto hashed = hash_password("same");
  ASSERT_TRUE(hashed);
  for (std::string version : {"2a", "2b", "2y"}) {
    std::string hash = *hashed;
    // Positions 1 and 2 hold the version letters, as in "$2b$12$", so salt, cost and digest stay
    // as they were.
    hash.replace(1, 2, version);
    EXPECT_TRUE(*verify_password("same", hash)) << hash;
    EXPECT_FALSE(*verify_password("other", hash)) << hash;
  }
}

TEST(VerifyPassword, CostWithAPlusSignReadsAsItsDigit) {
  const std::string cost_04 = "$2y$04$HCk9F367bkf8dFSX8xl/I.1uOepOz4lBiUbPHAkIGDz3DpX094Vvu";  // "alice-pw"
  std::string plus_4 = cost_04;
  // Turns "$2y$04$" into "$2y$+4$". The cost field stays two characters wide and the hash 60 long.
  plus_4.replace(4, 2, "+4");
  auto yes = verify_password("alice-pw", plus_4);
  ASSERT_TRUE(yes) << yes.error().report();
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*verify_password("alice-pw!", plus_4));
  // The same salt and digest under another cost is another hash.
  std::string plus_5 = cost_04;
  // Cost 5 doubles the rounds from 16 to 32, so the stored digest no longer fits the password.
  plus_5.replace(4, 2, "+5");
  EXPECT_FALSE(*verify_password("alice-pw", plus_5));
}

TEST(VerifyPassword, UnusableHashesAreErrors) {
  // None of these may come back as a mere mismatch, not even for an empty password.
  for (std::string hash : {"", "plain", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "$5$salt$hash", "$2x$04$abc"}) {
    EXPECT_FALSE(verify_password("", hash)) << hash;
  }
  // A NUL byte would silently shorten the password given to bcrypt.
  auto hashed = hash_password("a");
  ASSERT_TRUE(hashed);
  // The hash belongs to "a", so a password cut at its NUL would be accepted. The explicit length 3
  // keeps the literal whole.
  EXPECT_FALSE(verify_password(std::string("a\0b", 3), *hashed));
}

TEST(HashPassword, WritesFreshBcrypt2bCost12) {
  auto a = hash_password("correct horse");
  auto b = hash_password("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 7), "$2b$12$");
  // A prefix of 7 characters, 22 of salt and 31 of digest.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_TRUE(is_accepted_hash_form(*a));
  EXPECT_NE(*a, *b);  // fresh salt each time
  EXPECT_TRUE(*verify_password("correct horse", *a));
  EXPECT_FALSE(*verify_password("correct horsE", *a));
}

TEST(HashPassword, VerifiedByHtpasswd) {
  QB_REQUIRE_TOOL(test::htpasswd_tool);
  test::TempDir dir;
  auto hashed = hash_password("pa:ss word");
  ASSERT_TRUE(hashed);
  auto file = dir / "file";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fprintf(f, "carol:%s\n", hashed->c_str());
  // Closing flushes the buffered line to disk, which has to happen before htpasswd reads the file.
  std::fclose(f);
  auto ok = test::run_process({test::htpasswd_tool, "-vb", file.string(), "carol", "pa:ss word"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  auto bad = test::run_process({test::htpasswd_tool, "-vb", file.string(), "carol", "pa:ss word!"});
  EXPECT_NE(bad.status, 0);
}

TEST(AcceptedHashForm, Table) {
  // The length of a bcrypt salt and digest together, 22 + 31. The content is arbitrary, because
  // only the form is judged.
  const std::string b53(53, 'A');
  const std::string a22(22, 'z');
  struct Case {
    std::string hash;
    bool accepted;
  };
  // The rows sit at the edges of the rules: cost 04 and 14 pass, 03 and 15 do not, and the field
  // must be two characters wide, so "+5" passes while "4" and "004" fail. An APR1 salt has one to
  // eight characters and its digest 22.
  const std::vector<Case> cases = {
      {"$2a$04$" + b53, true},
      {"$2b$14$" + b53, true},
      {"$2y$10$" + b53, true},
      {"$2b$+5$" + b53, true},  // the cost reads as an unsigned decimal
      {"$2x$10$" + b53, false},
      {"$2b$03$" + b53, false},
      {"$2b$15$" + b53, false},
      {"$2b$4$" + b53, false},
      {"$2b$004$" + b53, false},
      {"$2b$-4$" + b53, false},
      {"$2b$12$" + b53.substr(1), false},
      {"$2b$12$" + b53 + "A", false},
      {"$2b$12$" + b53.substr(1) + "!", false},
      {"$2b$12$" + b53 + "$", false},
      {"$apr1$abcdefgh$" + a22, true},
      {"$apr1$a$" + a22, true},
      {"$apr1$$" + a22, false},
      {"$apr1$abcdefghi$" + a22, false},
      {"$apr1$ab:d$" + a22, false},
      {"$apr1$abcd$" + a22.substr(1), false},
      {"$5$salt$" + std::string(43, 'a'), false},
      {"$6$salt$" + std::string(86, 'a'), false},
      {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", false},
      {"abJnggxhB/yWI", false},
      {"x$2b$12$" + b53, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_accepted_hash_form(c.hash), c.accepted) << c.hash;
}

}  // namespace
}  // namespace qb::auth
