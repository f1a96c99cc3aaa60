// `serve` through the real executable on loopback: magnet ingests from clients that end their sending side right
// after the request (as `nc -N` does) while another connection holds SQLite's write lock, as a bulk import would,
// for about as long as the server waits on a handler once its client has ended its stream (10 s), so that writes
// commit around the end of that wait. Whatever each client was told must match what the database holds afterwards.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::ServeProcess;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* admin_token = "e2e-ingest-token";

struct Client {
  std::string hash;
  int fd = -1;
  std::string received;
};

// A distinct info hash for each number.
std::string hash_of(int n) { return fmt::format("{:040x}", 0xabc0000 + n); }

// Connects, sends one ingest of `client.hash` and ends the sending side; the client then only reads.
void send_half_closed(Client& client, int port) {
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client.fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string body = fmt::format(R"({{"magnet":"magnet:?xt=urn:btih:{}"}})", client.hash);
  const std::string request = fmt::format(
      "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      admin_token, body.size(), body);
  ASSERT_EQ(::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(::shutdown(client.fd, SHUT_WR), 0);
}

// Reads every client until the server closes its connection, or until `limit` has passed.
void read_until_closed(std::vector<Client>& clients, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<Client*> open;
  for (auto& c : clients) open.push_back(&c);
  while (!open.empty() && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (auto* c : open) fds.push_back({c->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    std::vector<Client*> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) {
        still.push_back(open[i]);
        continue;
      }
      char buffer[4096];
      ssize_t n = ::recv(open[i]->fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        open[i]->received.append(buffer, static_cast<std::size_t>(n));
        still.push_back(open[i]);
      }
    }
    open.swap(still);
  }
  for (auto& c : clients) ::close(c.fd);
}

// The status of the reply, or 0 when none came.
unsigned status_of(const std::string& received) {
  unsigned status = 0;
  return std::sscanf(received.c_str(), "HTTP/1.1 %u ", &status) == 1 ? status : 0;
}

TEST(ServeIngestLock, RepliesMatchTheDatabaseWhenAWriteLockOutlastsTheWaitForHalfClosedClients) {
  TempDir dir;
  const int port = test::free_port();
  const std::string config = fmt::format(
      "[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 1000000\nburst = 1000000\n"
      "[database]\npath = \"{}\"\n[preview]\ndata_dir = \"{}\"\n",
      port, (dir / "q.db").string(), (dir / "preview").string());
  ServeProcess server(dir, "q", port, config, {.environment = {std::string("QUILLBARROW_ADMIN_TOKEN=") + admin_token}});
  ASSERT_TRUE(server.wait_healthy()) << server.log();

  auto holder = Connection::open(dir / "q.db", OpenMode::read_write_create);
  ASSERT_TRUE(holder) << holder.error().report();
  ASSERT_TRUE((*holder)->execute("BEGIN IMMEDIATE"));
  const auto locked_at = Clock::now();

  // 150 at once, more than the route's 64 permits. Each waits up to 5 s for the process's write turn and 5 s more
  // for SQLite's lock, so the lock goes (just before 10 s) while many still wait, close to the end of the server's
  // 10 s wait on handlers whose client has ended its stream: those writes commit around it.
  std::vector<Client> clients(150);
  for (int i = 0; i < 150; ++i) {
    clients[i].hash = hash_of(i);
    send_half_closed(clients[i], port);
  }
  std::this_thread::sleep_until(locked_at + 9900ms);
  ASSERT_TRUE((*holder)->execute("COMMIT"));
  read_until_closed(clients, 60s);

  std::set<std::string> stored;
  {
    auto rows = (*holder)->prepare("SELECT lower(hex(info_hash)) FROM torrents");
    ASSERT_TRUE(rows);
    while (true) {
      auto row = rows->step();
      ASSERT_TRUE(row) << row.error().report();
      if (!*row) break;
      stored.insert(std::string(rows->column_text(0)));
    }
  }

  // Every client is still there to read, so every one is answered, and a success exactly when it was written.
  std::map<unsigned, int> by_status;
  for (const auto& c : clients) {
    const unsigned status = status_of(c.received);
    ++by_status[status];
    const bool succeeded = status == 200 || status == 201;
    const bool written = stored.count(c.hash) > 0;
    EXPECT_NE(status, 0u) << c.hash << " got no reply; it was " << (written ? "written" : "not written");
    if (status != 0) {
      EXPECT_EQ(succeeded, written) << c.hash << " was " << (written ? "written" : "not written")
                                    << ", reply: " << c.received.substr(0, c.received.find('\r'));
    }
  }
  // Both sides of the comparison are seen: some ingests were written, and some failed on the lock.
  EXPECT_GT(stored.size(), 0u);
  EXPECT_LT(stored.size(), clients.size());
  std::string counts;
  for (const auto& [status, n] : by_status)
    counts += fmt::format(" {}:{}", status == 0 ? "none" : std::to_string(status), n);
  std::printf("%zu of %zu written; replies by status:%s\n", stored.size(), clients.size(), counts.c_str());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace qb
