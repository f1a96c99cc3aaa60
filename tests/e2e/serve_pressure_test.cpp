// `serve` through the real executable on loopback, held by clients that send too little: idle connections,
// unfinished heads and ingest bodies trickled a byte at a time that use up every descriptor the server may open, and
// a request body that stops half way under a long request timeout.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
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
using Clock = std::chrono::steady_clock;

// A loopback socket connected from `from` (an address of 127.0.0.0/8), or -1.
int connect_to(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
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

// Sends `request` on a new connection from `from` and reads until the server closes it or `limit` passes: what
// came back.
std::string exchange(int port, const std::string& request, std::chrono::seconds limit, const char* from = "127.0.0.1") {
  int fd = connect_to(port, from);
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

// Raises this process's own descriptor limit to its hard limit: it holds many connections itself. False when that
// limit is below `needed`.
bool allow_descriptors(rlim_t needed) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < needed) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

TEST(ServePressure, HealthAnswersWhileWaitingConnectionsHoldEveryDescriptor) {
  constexpr int descriptor_limit = 1024;
  constexpr int held_connections = 1100;
  // This process holds the connections itself, so it needs more descriptors than the server gets.
  if (!allow_descriptors(held_connections + 256)) {
    GTEST_SKIP() << "the descriptor limit of this process is too low";
  }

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
      if (!c.sent.empty()) {
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
      }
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

TEST(ServePressure, TricklingIngestBodiesShutNoOneOut) {
  // More connections than the server has descriptors, from a dozen addresses within the default rate limit, each
  // sending an ingest head and then its body a byte a second. Without the token they are refused from the head,
  // their bodies unread; with it they wait for the route's permits or hold them reading, and a shortage of
  // descriptors reclaims those that have waited longest. Either way a health probe is answered within its own
  // time limit, every time.
  constexpr int descriptor_limit = 256;
  constexpr int addresses = 12;
  constexpr int per_address = 25;  // within the default burst of 30
  constexpr int probes = 5;
  const std::string token = "trickle-admin-token";
  if (!allow_descriptors(addresses * per_address + 256))
    GTEST_SKIP() << "the descriptor limit of this process is too low";
  struct Case {
    const char* name;
    std::string authorization;
  } cases[] = {
      {"no token", ""},
      {"wrong token", "Authorization: Bearer wrong\r\n"},
      {"the token", "Authorization: Bearer " + token + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = test::free_port();
    ServeProcess server(dir, "q", port, config_for(dir, port),
                        {.descriptor_limit = descriptor_limit, .environment = {"QUILLBARROW_ADMIN_TOKEN=" + token}});
    ASSERT_TRUE(server.wait_healthy()) << server.log();

    const std::string head = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                             c.authorization + "Content-Length: 1000\r\n\r\n{";
    std::mutex held_mutex;
    std::vector<int> held;
    for (int a = 0; a < addresses; ++a) {
      const std::string from = fmt::format("127.0.0.{}", 2 + a);
      for (int i = 0; i < per_address; ++i) {
        int fd = connect_to(port, from.c_str());
        ASSERT_GE(fd, 0) << from << " connection " << i;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::lock_guard lock(held_mutex);
        held.push_back(fd);
      }
    }
    std::atomic<bool> trickling = true;
    std::thread trickle([&] {
      for (int round = 0; round < 120 && trickling; ++round) {
        {
          std::lock_guard lock(held_mutex);
          for (int fd : held) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int tick = 0; tick < 20 && trickling; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    double slowest = 0;
    for (int probe = 0; probe < probes; ++probe) {
      const auto started = Clock::now();
      std::string reply = exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                   std::chrono::seconds(10), "127.0.0.100");
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - started).count());
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "probe " << probe << ": " << reply;
    }
    std::printf(
        "%s: %d /healthz probes, the slowest answered in %.3f s, with %d trickling ingests and a limit of %d "
        "descriptors (descriptors ran short: %s)\n",
        c.name, probes, slowest, addresses * per_address, descriptor_limit,
        server.log().find("out of file descriptors") != std::string::npos ? "yes" : "no");
    if (c.authorization.empty() || c.authorization.find(token) == std::string::npos) {
      // A refused ingest is answered while its body is still to come.
      std::string refused = exchange(port, head, std::chrono::seconds(10), "127.0.0.101");
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
      EXPECT_TRUE(refused.ends_with(R"({"error":"invalid bearer token"})")) << refused;
    }

    trickling = false;
    trickle.join();
    for (int fd : held) ::close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

TEST(ServePressure, StalledBodyIsAnswered408ByItsOwnDeadline) {
  // The route's timeout is an hour: the body's own deadline still ends the wait, with a reply.
  TempDir dir;
  const int port = test::free_port();
  ServeProcess server(dir, "q", port, config_for(dir, port, "request_timeout_seconds = 3600\n"),
                      {.environment = {"QUILLBARROW_ADMIN_TOKEN=stall-token"}});
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  std::string reply = exchange(port,
                               "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Authorization: Bearer stall-token\r\nContent-Length: 100\r\n\r\n{",
                               std::chrono::seconds(90));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace qb
