/*
 * Starts a Python script as a child process, waits for one JSON line on its standard output and
 * turns that line into lists of addresses and torrents. Two pipes carry the whole exchange: the
 * ready line comes out of one, and closing the other asks the child to quit. A failed start or a
 * timeout is not thrown but leaves the JSON null and the lists empty, so check ready() before
 * using them.
 */
#pragma once

// Runs the Python peers of tests/metadata/seeders: real libtorrent seeders and scripted misbehaving peers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_record.hpp"
#include "common/info_hash.hpp"
#include "common/net_address.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace qb::testing {

struct SeededTorrent {
  InfoHash info_hash;
  std::string name;
  std::vector<FileRecord> files;  // as the seeder lists them
  std::vector<std::size_t> seeders;
  bool hybrid = false;
};

// Whether /usr/bin/python3 can import libtorrent; CI must have it.
inline bool libtorrent_available() {
  // A missing interpreter and a failed import both give a nonzero status. Each call starts a shell
  // and an interpreter, so it is slow to repeat.
  return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0;
}

// A Python helper of tests/metadata/seeders that prints one JSON line when ready and runs until its standard
// input closes.
class ScriptProcess {
 public:
  ScriptProcess(const std::string& script, std::vector<std::string> extra, std::chrono::seconds ready_timeout) {
    std::vector<std::string> args{"/usr/bin/python3", std::string(QB_SOURCE_DIR) + "/tests/metadata/seeders/" + script,
                                  "--watch-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing end of file. The dup2 actions below clear the flag on descriptors 0
    // and 1 only.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    // These pointers refer into `args`, which must stay unchanged until the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends; holding out[1] open would hide the end of file when the
    // child exits early.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      // After a failed spawn the pid is unspecified, and the destructor must not wait for or kill
      // it.
      pid_ = -1;
      return;
    }
    read_ready_line(ready_timeout);
  }
  ~ScriptProcess() {
    // Closing comes first because it is the request to quit; the wait below depends on it.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      // Allows 100 polls of 50 ms, about 5 seconds, for a normal exit.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      // Zero means the child is still running. If the loop already reaped it, this returns -1 and
      // the kill is skipped.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }
  // A copy would close the same descriptors and wait for the same child twice.
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  // The ready line; null when the script did not get ready in time.
  const nlohmann::json& ready_line() const { return ready_; }

 private:
  void read_ready_line(std::chrono::seconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // The 200 ms slices let the loop check the deadline again while the child is silent.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      ssize_t n = read(stdout_, buf, sizeof buf);
      // End of file before a full line means the child quit early, so `ready_` stays null.
      if (n <= 0) return;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.find('\n') == std::string::npos) return;
    ready_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  nlohmann::json ready_;
};

// libtorrent sessions seeding generated torrents (seeders.py).
class SeederProcess {
 public:
  SeederProcess(const std::filesystem::path& dir, std::vector<std::string> extra,
                std::chrono::seconds ready_timeout = std::chrono::seconds(300))
      : process_("seeders.py", with_dir(dir, std::move(extra)), ready_timeout) {
    const nlohmann::json& doc = process_.ready_line();
    if (doc.is_null()) return;
    for (const auto& s : doc["seeders"]) seeders_.push_back(*NetAddress::parse(s.get<std::string>()));
    for (const auto& t : doc["torrents"]) {
      SeededTorrent st;
      st.info_hash = *parse_info_hash(t["info_hash"].get<std::string>());
      st.name = t["name"].get<std::string>();
      for (const auto& f : t["files"])
        st.files.push_back({f["path"].get<std::string>(), f["size"].get<std::uint64_t>()});
      for (const auto& s : t["seeders"]) st.seeders.push_back(s.get<std::size_t>());
      st.hybrid = t["hybrid"].get<bool>();
      torrents_.push_back(std::move(st));
    }
  }

  // Also false when the ready line lists no torrents.
  bool ready() const { return !torrents_.empty(); }
  const std::vector<NetAddress>& seeders() const { return seeders_; }
  const std::vector<SeededTorrent>& torrents() const { return torrents_; }

 private:
  static std::vector<std::string> with_dir(const std::filesystem::path& dir, std::vector<std::string> extra) {
    // The child's arguments end up as --watch-stdin, --dir, the directory, then the caller's
    // extras.
    extra.insert(extra.begin(), {"--dir", dir.string()});
    return extra;
  }
  // The child runs as long as this member lives, so the addresses are useful only during that
  // time.
  ScriptProcess process_;
  std::vector<NetAddress> seeders_;
  std::vector<SeededTorrent> torrents_;
};

}  // namespace qb::testing
