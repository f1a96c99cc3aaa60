/*
 * Hashes new passwords with bcrypt and checks passwords against stored bcrypt or APR1-MD5 hashes.
 * hash_password builds a setting from fresh random bytes, while verify_password uses the stored
 * hash itself as the setting; both then go through bcrypt(). Checking recomputes the whole hash
 * string and compares it with the stored one. An unusable hash gives an error, which stays
 * distinct from a wrong password's false.
 */
#include "auth/password_hash.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

#include "auth/detail/apr1_md5.hpp"

namespace qb::auth {

namespace {

constexpr std::size_t salt_bytes = 16;
constexpr unsigned long bcrypt_cost = 12;

bool in_alphabet(std::string_view text) {
  for (char c : text) {
    bool ok = c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, so "$2b$12$abc" gives "", "2b", "12", "abc": a well-formed hash has four
// parts, the first empty. The views point into `text`.
std::vector<std::string_view> split_dollars(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = text.find('$');
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

bool is_bcrypt_version(std::string_view v) { return v == "2a" || v == "2b" || v == "2y"; }

// The cost is two characters read as an unsigned decimal, so "+5" reads as 5.
bool bcrypt_cost_accepted(std::string_view cost) {
  if (cost.size() != 2) return false;
  // from_chars accepts no plus sign, so it is removed first.
  if (cost[0] == '+') cost.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(cost.data(), cost.data() + cost.size(), value);
  // The end check rejects trailing characters: "5x" parses as 5 but stops before the "x".
  return ec == std::errc() && end == cost.data() + cost.size() && value >= 4 && value <= 14;
}

// Unequal lengths return early; for equal lengths the time does not depend on where the first
// difference lies.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> bcrypt(std::string_view password, const char* setting) {
  // crypt_rn reads a C string: a NUL inside the password would silently shorten it.
  if (password.find('\0') != std::string_view::npos) return Error("password contains a NUL byte");
  std::string phrase(password);
  // crypt_data is large, so it lives on the heap; make_unique also zeroes it.
  auto data = std::make_unique<crypt_data>();
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt signals failure by a null pointer or, in some builds, a string starting with "*".
  if (out == nullptr || out[0] == '*') {
    int err = errno;
    return err != 0 ? Error::os(err).context("invalid bcrypt hash") : Error("invalid bcrypt hash");
  }
  return std::string(out);
}

}  // namespace

bool is_accepted_hash_form(std::string_view stored_hash) {
  auto parts = split_dollars(stored_hash);
  if (parts.size() != 4 || !parts[0].empty()) return false;
  if (is_bcrypt_version(parts[1]))
    return bcrypt_cost_accepted(parts[2]) && parts[3].size() == 53 && in_alphabet(parts[3]);
  if (parts[1] == "apr1")
    return !parts[2].empty() && parts[2].size() <= 8 && in_alphabet(parts[2]) && parts[3].size() == 22 &&
           in_alphabet(parts[3]);
  return false;
}

Result<std::string> hash_password(std::string_view password) {
  char random[salt_bytes];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `filled` until the salt is complete.
  while (filled < salt_bytes) {
    ssize_t n = ::getrandom(random + filled, salt_bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cleared so that a leftover errno is not reported as this call's failure.
  errno = 0;
  if (crypt_gensalt_rn("$2b$", bcrypt_cost, random, salt_bytes, setting, sizeof setting) == nullptr ||
      setting[0] == '*') {
    int err = errno;
    return err != 0 ? Error::os(err) : Error("bcrypt salt generation failed");
  }
  return bcrypt(password, setting);
}

Result<bool> verify_password(std::string_view password, std::string_view stored_hash) {
  auto parts = split_dollars(stored_hash);
  if (parts.size() == 4 && parts[0].empty() && parts[1] == "apr1") {
    if (parts[2].empty() || parts[2].size() > 8 || !in_alphabet(parts[2])) return Error("invalid APR1-MD5 hash");
    return equal_in_constant_time(detail::apr1_md5(password, parts[2]), stored_hash);
  }
  if (parts.size() >= 2 && parts[0].empty() && is_bcrypt_version(parts[1])) {
    std::string setting(stored_hash);
    // A cost written "+4" reads as 4; bcrypt itself knows only the two-digit form "04".
    if (parts.size() >= 3 && parts[2].size() == 2 && parts[2][0] == '+') setting[parts[1].size() + 2] = '0';
    // bcrypt takes version, cost and salt from the front of the full hash and repeats them in its
    // output, so a match means equal strings. The comparison uses `setting`, since a "+4" cost was
    // rewritten there.
    std::string computed = QB_TRY(bcrypt(password, setting.c_str()));
    return equal_in_constant_time(computed, setting);
  }
  return Error("unsupported password hash");
}

}  // namespace qb::auth
