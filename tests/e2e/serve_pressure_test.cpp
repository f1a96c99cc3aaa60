// `serve` through the real executable on loopback, held by clients that send too little: idle connections and
// unfinished heads that use up every descriptor the server may open, and a request body that stops half way under
// a long request timeout.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::ServeProcess;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// A connected loopback socket, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a new connection and reads until the server closes it or `limit` passes: what came back.
std::string exchange(int port, const std::string& request, std::chrono::seconds limit) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string config_for(const TempDir& dir, int port, const std::string& server_extra = "") {
  return fmt::format("[server]\nbind = \"127.0.0.1:{}\"\n{}[database]\npath = \"{}\"\n[preview]\ndata_dir = \"{}\"\n",
                     port, server_extra, (dir / "q.db").string(), (dir / "preview").string());
}

TEST(ServePressure, HealthAnswersWhileWaitingConnectionsHoldEveryDescriptor) {
  constexpr int descriptor_limit = 1024;
  constexpr int held_connections = 1100;
  // This process holds the connections itself, so it needs more descriptors than the server gets.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < held_connections + 256)
    GTEST_SKIP() << "the descriptor limit of this process is too low: " << own.rlim_max;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // Connections that never send a byte, and connections that keep a head unfinished, as a slow client does
  // (the server's 30 s header deadline would free those, and its 60 s idle deadline the silent ones).
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {{"idle", ""}, {"slow headers", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = test::free_port();
    ServeProcess server(dir, "q", port, config_for(dir, port), {.descriptor_limit = descriptor_limit});
    ASSERT_TRUE(server.wait_healthy()) << server.log();

    std::vector<int> held;
    for (int i = 0; i < held_connections; ++i) {
      int fd = connect_to(port);
      ASSERT_GE(fd, 0) << "connection " << i;
      if (!c.sent.empty()) ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
      held.push_back(fd);
    }
    // The server has run out of descriptors and says so at the default log level.
    ASSERT_TRUE(server.wait_until([&] {
      return server.log().find(
                 "WARN quillbarrow::api: out of file descriptors; closing connections that wait for a request") !=
             std::string::npos;
    })) << server.log();
    EXPECT_NE(server.log().find(" open_connections="), std::string::npos) << server.log();

    // A new client is still answered, within a bound shorter than both deadlines: the server made room itself.
    const auto started = Clock::now();
    std::string reply =
        exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(20));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("/healthz answered in %.3f s with %d %s connections open and a limit of %d descriptors\n", seconds,
                held_connections, c.name, descriptor_limit);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("{\"status\":\"ok\"}")) << reply;

    for (int fd : held) ::close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

TEST(ServePressure, StalledBodyIsAnswered408UnderALongRequestTimeout) {
  // Longer than the connection's own 30 s body deadline: the route's timeout still answers.
  TempDir dir;
  const int port = test::free_port();
  ServeProcess server(dir, "q", port, config_for(dir, port, "request_timeout_seconds = 31\n"));
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  std::string reply = exchange(port,
                               "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: 100\r\n\r\n{",
                               std::chrono::seconds(90));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace qb
