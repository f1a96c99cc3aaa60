#pragma once

// `quillbarrow serve` as its own process for end-to-end tests: started in a test folder with a configuration
// of the test's choosing, its log in a file, stopped with SIGTERM as an operator stops it.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"

namespace qb::test {

// A loopback port that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ServeProcess {
 public:
  struct Options {
    std::optional<int> descriptor_limit;           // runs the server under `ulimit -n`
    std::optional<std::uint64_t> file_size_limit;  // bytes; runs the server under `prlimit --fsize`
    std::vector<std::string> environment;          // NAME=value entries for the server's environment (replacing
                                                   // a default of the same name, such as SPDLOG_LEVEL)
  };

  // Writes `config` (TOML) to <name>.toml in `dir` and serves with it from `dir`, on `port`, which the
  // configuration binds; the log (default filter) goes to <name>.log.
  ServeProcess(const TempDir& dir, std::string name, int port, const std::string& config, Options options = {})
      : dir_(dir), name_(std::move(name)), port_(port) {
    std::ofstream(dir / (name_ + ".toml")) << config;
    std::vector<std::string> args{QB_EXECUTABLE, "--config", name_ + ".toml", "serve"};
    if (options.file_size_limit) {
      args.insert(args.begin(), {"/usr/bin/prlimit", fmt::format("--fsize={}", *options.file_size_limit), "--"});
    }
    if (options.descriptor_limit) {
      args.insert(args.begin(),
                  {"/bin/sh", "-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", *options.descriptor_limit)});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    const std::string log = (dir / (name_ + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_strings{"NO_COLOR=1", "SPDLOG_LEVEL=quillbarrow=info",
                                         "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    for (const auto& entry : options.environment) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env_strings, [&](const std::string& e) { return e.starts_with(name); });
      env_strings.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The server's own signal dispositions are under test: one the test runner ignores must not hide a crash.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }

  // The body of a GET, or "" when the server did not answer 200.
  std::string get(const std::string& path_and_query) const {
    auto r = run_process(
        {"/usr/bin/curl", "-s", "-f", "--max-time", "20", fmt::format("http://127.0.0.1:{}{}", port_, path_and_query)});
    return r.status == 0 ? r.out : "";
  }
  std::string log() const { return read_all(dir_ / (name_ + ".log")); }

  // Polls until `done` holds or 60 s pass; false at once when the server has exited.
  template <class F>
  bool wait_until(F done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (pid_ > 0 && !running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Whether the process still runs; once it has ended, exit_status() says how.
  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_status_ = decode_status(status);
    return false;
  }
  // The exit status of a process that ended by itself (128 + signal when killed).
  std::optional<int> exit_status() const { return exit_status_; }

  // SIGTERM, then waits at most `limit`: the exit status, or nullopt when it still ran (it is then killed).
  std::optional<int> stop_within(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_status_;
  }
  bool wait_healthy() const {
    return wait_until([&] { return !get("/healthz").empty(); });
  }

  // SIGTERM, then waits for the exit; its status (128 + signal when killed), or -1 when already reaped.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return decode_status(status);
  }

 private:
  static int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  const TempDir& dir_;
  std::string name_;
  int port_ = 0;
  mutable pid_t pid_ = -1;
  mutable std::optional<int> exit_status_;
};

}  // namespace qb::test
