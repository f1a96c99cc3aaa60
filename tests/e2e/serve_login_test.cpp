// Basic authentication through the real executable: a reader page that opens 60 files at once with one login,
// against a password file that create-password wrote (bcrypt at cost 12, about a quarter of a second per check).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::ServeProcess;
using test::TempDir;
using namespace std::chrono_literals;

// The remembered login's life, shortened for this test through the variable serve reads for tests.
constexpr auto login_lifetime = 3s;

// GETs `target` on `count` connections of their own, all sent before any reply is read: the replies' statuses,
// counted (0 for a connection that gave no status line within 30 s).
std::map<int, int> burst(int port, const std::string& target, const std::string& authorization, int count) {
  std::vector<int> sockets;
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\nConnection: close\r\n\r\n", target, authorization);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    sockets.push_back(fd);
  }
  std::map<int, int> statuses;
  for (int fd : sockets) {
    std::string head;
    char buffer[512];
    for (ssize_t n; head.size() < 12 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      head.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ++statuses[head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0];
  }
  return statuses;
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// With the default rate limit, each request paying its own check would leave half of a burst with 429.
TEST(ServeLogin, ABurstAfterTheLoginLapsesSharesOneCheck) {
  TempDir dir;
  // Typed on a pseudo-terminal, as a person creates the file.
  const std::string command = fmt::format("{} create-password --username alice --output users", QB_EXECUTABLE);
  auto created = test::run_process({"/usr/bin/script", "-qec", command, "/dev/null"},
                                   test::in_dir(dir, "reading all day\nreading all day\n"));
  ASSERT_EQ(created.status, 0) << created.out << created.err;

  const int port = test::free_port();
  const std::string config = fmt::format(
      "[server]\nbind = \"127.0.0.1:{}\"\n[auth]\nenabled = true\nhtpasswd_file = \"users\"\n"
      "[database]\npath = \"{}\"\n[preview]\ndata_dir = \"{}\"\n",
      port, (dir / "q.db").string(), (dir / "preview").string());
  ServeProcess server(dir, "q", port, config,
                      {.environment = {"SPDLOG_LEVEL=quillbarrow=info,quillbarrow::api=debug",
                                       fmt::format("QUILLBARROW_TEST_LOGIN_LIFETIME_MS={}",
                                                   std::chrono::milliseconds(login_lifetime).count())}});
  ASSERT_TRUE(server.wait_until([&] { return server.log().find("quillbarrow listening") != std::string::npos; }))
      << server.log();

  const std::string alice = "Basic " + std::string("YWxpY2U6cmVhZGluZyBhbGwgZGF5");  // alice:reading all day
  // Checks a request waited for; a renewal in the background, should a burst outlast two thirds of the login's
  // life, logs renewal=true instead.
  auto checks = [&] { return occurrences(server.log(), "password checked passed=true renewal=false"); };

  auto first = burst(port, "/reader/reader.js", alice, 60);
  EXPECT_EQ(first[200], 60) << server.log();
  // Logged before the check let its first request through.
  EXPECT_EQ(checks(), 1) << server.log();

  // Every check began before the last reply came, so once the lifetime has passed since then, the login has lapsed.
  std::this_thread::sleep_for(login_lifetime);
  auto lapsed = burst(port, "/reader/reader.js", alice, 60);
  EXPECT_EQ(lapsed[200], 60) << server.log();
  EXPECT_EQ(checks(), 2) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace qb
