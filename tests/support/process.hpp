/*
 * Spawns a program with its three standard streams on pipes, feeds it input while collecting its
 * output, and returns both outputs with a shell-like exit status. ProcessOptions carries the
 * environment changes, input, folder and time limit, and in_dir fills one in for a test folder.
 * run_process blocks until both output pipes have closed and the child is reaped.
 */
#pragma once

// Runs the real executable for end-to-end tests and captures what a user sees.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace qb::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets a variable
  std::string stdin_text;
  // Empty means the child starts in the caller's own folder.
  std::filesystem::path cwd;
  std::chrono::seconds timeout{120};
};

// A command run in `dir` as a user would run it there: no configuration path from the environment, `stdin_text` on
// its standard input and `log_filter` as SPDLOG_LEVEL (none: the program's default).
inline ProcessOptions in_dir(const TempDir& dir, std::string stdin_text = "",
                             std::optional<std::string> log_filter = "quillbarrow=warn") {
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env["QUILLBARROW_CONFIG"] = std::nullopt;
  // An empty optional passes through as nullopt and so removes an inherited SPDLOG_LEVEL instead
  // of setting it to "".
  opts.env["SPDLOG_LEVEL"] = std::move(log_filter);
  opts.stdin_text = std::move(stdin_text);
  return opts;
}

inline ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& opts = {}) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own stdin open and never see its end. The dup2 actions below clear the flag on 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Set after the inherited variables and before the caller's, so that opts.env can still replace
  // or unset it.
  env.insert_or_assign("NO_COLOR", std::string("1"));
  for (const auto& [k, v] : opts.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_strings is complete, because a later push_back could move the
  // strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid;
  // No PATH search happens here, so args[0] must be a path to the program.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  // While the parent held a write end, reading the outputs would never reach end of file and the
  // loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + args[0]);

  // Feed stdin and drain both outputs together so no pipe fills up.
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (opts.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0 || in_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_pipe[0] >= 0) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    // After the kill the loop goes on, so output written before the deadline is still collected;
    // the status is then 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The 200 ms limit lets the deadline be checked even when the child is silent.
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, opts.stdin_text.data() + written, opts.stdin_text.size() - written);
        // A write may take only part of the text; the next round resumes from this offset.
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == opts.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out_pipe[0] ? result.out : result.err;
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else {
        close(p.fd);
        (p.fd == out_pipe[0] ? out_pipe[0] : err_pipe[0]) = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace qb::test
