// The server in its own process, stopped by a signal as an operator or a service manager stops it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/http_client.hpp"
#include "db/temp_dir.hpp"

// posix_spawn takes the child's environment as an argument; passing `environ` hands the server the
// test's own.
extern char** environ;

namespace qb::test {
namespace {

using namespace std::chrono_literals;

// Owns the child process and the read end of its standard output. Everything read so far gathers
// in `output_`, so each wait also sees text that an earlier wait pulled in.
class Harness {
 public:
  explicit Harness(const std::filesystem::path& db_path) {
    int out[2];
    // Close-on-exec keeps both original descriptors out of the child. The copy made by dup2 as
    // descriptor 1 does not inherit the flag, so standard output is the one end that survives the
    // exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = QB_SERVE_HARNESS;
    std::string path = db_path.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  // After wait_exit has reaped the child, `pid_` is -1 and must be skipped: kill(-1, ...) would
  // signal every process the user may signal.
  ~Harness() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads standard output until `done` holds for it or `limit` passes.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(output_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      // End of file or a read error means no more text will come, so the wait ends before its
      // limit.
      if (n <= 0) return done(output_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 10000ms) {
    return read_until([&](const std::string& out) { return out.find(needle) != std::string::npos; }, limit);
  }

  // The port from the line "port=<n>".
  std::uint16_t port() {
    // The newline is required because a read may split the number: "port=80" followed by "80\n"
    // must not be parsed as 80.
    auto complete = [](const std::string& out) {
      auto at = out.find("port=");
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    };
    if (!read_until(complete, 10000ms)) return 0;
    return static_cast<std::uint16_t>(std::stoi(output_.substr(output_.find("port=") + 5)));
  }

  // The exit status, or -1 when the process has not ended within `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal maps to 128 plus its number, so a SIGTERM that was not handled gives
        // 143 and cannot pass for exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(Shutdown, SignalDrainsAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing::TempDir dir;
    Harness server(dir / "q.db");
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.output();
    TestClient idle(port);  // a keep-alive connection that stays open
    EXPECT_EQ(idle.get("/healthz").result(), http::status::ok);
    server.signal(sig);
    // 20 s is less than the 30 s drain, so an exit in time shows that the idle connection did not
    // hold the server until the grace ran out.
    EXPECT_EQ(server.wait_exit(20000ms), 0) << server.output();
    EXPECT_TRUE(idle.closed_by_server());
    // The pipe keeps what the server wrote before it ended, so the message can still be read after
    // the exit.
    EXPECT_TRUE(server.wait_for("shutdown signal received; draining for up to 30s", 1000ms)) << server.output();
    EXPECT_EQ(server.output().find("shutdown grace expired"), std::string::npos);
  }
}

}  // namespace
}  // namespace qb::test
