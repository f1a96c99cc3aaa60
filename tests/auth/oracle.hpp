#pragma once

// The independent tools the password tests compare against: Apache's htpasswd and OpenSSL's passwd.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace qb::test {

inline bool oracle_available(const std::string& tool) { return std::filesystem::exists(tool); }

// Skips where the tool is missing, but fails in CI, where it must be installed.
#define QB_REQUIRE_TOOL(tool)                                                       \
  do {                                                                              \
    if (!::qb::test::oracle_available(tool)) {                                      \
      const char* ci = std::getenv("CI");                                           \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << tool << " missing"; \
      GTEST_SKIP() << tool << " is not installed";                                  \
    }                                                                               \
  } while (false)

inline const std::string htpasswd_tool = "/usr/bin/htpasswd";
inline const std::string openssl_tool = "/usr/bin/openssl";

// One line "user:hash" from `htpasswd -nb<flags> user password`, without its line end.
inline std::string htpasswd_entry(const std::vector<std::string>& flags, const std::string& user,
                                  const std::string& password) {
  std::vector<std::string> args{htpasswd_tool};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(user);
  args.push_back(password);
  auto r = run_process(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace qb::test
