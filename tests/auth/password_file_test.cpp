/*
 * Tests the creation of a password file, mostly by running the program named by
 * QB_CREATE_PASSWORD_DRIVER as a child on a pseudo-terminal, because its prompts and answers go
 * through the terminal and not standard input. One helper forks the child, types the answers as
 * the prompts appear and collects the terminal text, both output streams, the exit status and the
 * final echo flag. The tests then check these together with the file left on disk. User name
 * checks and refusals that must come before any prompt are called directly in the test process.
 */
#include "auth/password_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "auth/password_hash.hpp"
#include "auth/user_table.hpp"
#include "oracle.hpp"

namespace qb::auth {
namespace {

const std::string username_error =
    "username must be 1\u2013256 bytes without a leading #, colons, control characters, or surrounding whitespace";
const std::string confirmation = "Created password file. Enable [auth] and restart after credential changes.\n";

// What one run of the command left behind. A death by signal is folded into the status, so SIGINT
// (2) shows as 130.
struct TerminalRun {
  int status = -1;       // exit status, or 128 + signal
  std::string terminal;  // everything written to the terminal
  std::string out;
  std::string err;
  bool echo_after = false;  // the terminal's echo flag once the command has ended
};

struct TerminalOptions {
  // When false, the child still gets its own session but no terminal, so it cannot fall back on
  // the one the tests were started from.
  bool controlling_terminal = true;
  // Lets the child create a file but makes the first byte written to it fail.
  bool file_size_limit_zero = false;
};

// Runs the command with a fresh pseudo-terminal as its controlling terminal and types `answers[i]` after the
// i-th prompt. Standard output and error go to pipes, so the terminal shows only what the command writes there.
TerminalRun run_with_terminal(const std::string& user, const std::filesystem::path& output,
                              const std::vector<std::string>& answers, TerminalOptions options = {}) {
  TerminalRun run;
  int master = -1, slave = -1;
  // The parent keeps the slave side open until the end. That way the terminal outlives the child,
  // and its mode can still be read afterwards.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  int out_pipe[2], err_pipe[2];
  // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the command
  // starts with only its standard streams attached to the pipes.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::string driver = QB_CREATE_PASSWORD_DRIVER;
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, and only a session leader without one can claim
    // the slave with TIOCSCTTY. This must therefore come before the ioctl.
    setsid();
    if (options.controlling_terminal) ioctl(slave, TIOCSCTTY, 0);
    if (options.file_size_limit_zero) {
      rlimit limit{0, 0};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Going over the limit raises SIGXFSZ, which would kill the process by default. Once
      // ignored, which exec preserves, the write fails with EFBIG instead and the command can
      // report it.
      signal(SIGXFSZ, SIG_IGN);
    }
    // Standard input is empty on purpose: a command that read its answers from there would meet
    // end of file at once.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(master);
    // Closing the descriptor does not undo the controlling terminal, so the command can still open
    // it by itself.
    close(slave);
    execl(driver.c_str(), driver.c_str(), user.c_str(), output.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and buffered output inherited from
    // the test process.
    _exit(127);
  }
  // The parent's copies of the write ends must go, or the reads below would never see end of file
  // and the loop would run to its deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);

  const std::vector<std::string> prompts = {"New password: ", "Confirm password: "};
  std::size_t answered = 0;
  int fds[3] = {master, out_pipe[0], err_pipe[0]};
  // Runs parallel to fds: the same index names a descriptor and the string that collects its data.
  std::string* sinks[3] = {&run.terminal, &run.out, &run.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool exited = false;
  int wstatus = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p[3];
    int n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    // The 100 ms limit brings the loop round to waitpid and the deadline even when nothing is
    // written.
    poll(p, n, 100);
    for (int i = 0; i < n; ++i) {
      // A pipe whose writers are gone may report only POLLHUP. It must still be read, because the
      // read of zero bytes is what closes it below.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      // Closed descriptors are left out of p, so its indexes shift and the sink has to be found by
      // descriptor. With standard output closed, standard error is p[1] but sink 2.
      for (int k = 0; k < 3; ++k) {
        if (fds[k] != p[i].fd) continue;
        if (got > 0) {
          sinks[k]->append(buf, static_cast<std::size_t>(got));
        } else if (k != 0) {
          close(fds[k]);
          fds[k] = -1;
        }
      }
    }
    // Answer each prompt once it has appeared in full.
    while (answered < answers.size() && answered < prompts.size()) {
      // Looks for the prompts in order, each after the end of the one before. For the second
      // answer (answered is 1) both must be found, so seen has to reach 2.
      std::size_t pos = 0, seen = 0;
      for (std::size_t k = 0; k <= answered; ++k) {
        pos = run.terminal.find(prompts[k], pos);
        if (pos == std::string::npos) break;
        pos += prompts[k].size();
        ++seen;
      }
      if (seen <= answered) break;
      std::string typed = answers[answered++];
      if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        throw std::runtime_error("write to terminal failed");
    }
    // Once the child has been reaped its pid must not be waited for again, hence the flag.
    if (!exited && waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
    // An ended child may leave unread data in the pipes, so the loop also waits for end of file on
    // both.
    if (exited && fds[1] < 0 && fds[2] < 0) break;
  }
  // The deadline passed with the child still running. Killing and reaping it gives wstatus a
  // value, and the run is reported with status 137.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << "command did not end; terminal: " << run.terminal;
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  termios mode{};
  tcgetattr(slave, &mode);
  run.echo_after = (mode.c_lflag & ECHO) != 0;
  for (int fd : fds)
    if (fd >= 0) close(fd);
  close(slave);
  return run;
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CheckUsername, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alice", true},
      {"a b", true},
      {"\xC3\xA9"
       "tienne",
       true},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"", false},
      {"a:b", false},
      {"#admin", false},
      {"ad#min", true},
      {" alice", false},
      {"alice ", false},
      {"alice\xE3\x80\x80", false},  // U+3000 is white space
      {"al\tice", false},
      {"al\xC2\x80ice", false},  // U+0080
      {"al\xFFice", false},
  };
  for (const auto& c : cases) {
    auto s = check_username(c.name);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().report(), username_error);
    }
  }
  // 256 bytes of two-byte characters are accepted.
  std::string wide;
  // The limit counts bytes, not characters: 128 times two bytes is exactly 256.
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(check_username(wide));
}

// These calls run in the test process with no one to answer, so they rely on the refusal coming
// before the first prompt.
TEST(CreatePasswordFile, RefusesBeforeAskingAnything) {
  test::TempDir dir;
  std::ofstream(dir / "empty");
  // A check that follows links would find nothing here and take the path as free, yet the link
  // itself occupies the name.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  for (std::string name : {"empty", "dangling"}) {
    auto s = create_password_file("alice", dir / name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().report(), "password file already exists; choose a new --output path");
  }
  EXPECT_EQ(create_password_file("a:b", dir / "new").error().report(), username_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(CreatePasswordFile, WritesOneBcryptLineThatOtherToolsAccept) {
  test::TempDir dir;
  auto file = dir / "users";
  // The colon, the blank and the two-byte character must all survive the terminal, the hash and
  // the file format.
  std::string password = "s3cr3t: w\xC3\xB6rd";
  auto run = run_with_terminal("alice", file, {password + "\n", password + "\n"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, confirmation);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.terminal.find("New password: "), std::string::npos);
  EXPECT_NE(run.terminal.find("Confirm password: "), std::string::npos);
  EXPECT_EQ(run.terminal.find("s3cr3t"), std::string::npos) << "password echoed: " << run.terminal;
  EXPECT_TRUE(run.echo_after);

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so nothing beyond owner read and write
  // may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = read_all(file);
  // Six bytes of "alice:", 60 of bcrypt hash and the line end make 67.
  ASSERT_EQ(text.size(), 6u + 60u + 1u) << text;
  EXPECT_EQ(text.substr(0, 13), "alice:$2b$12$");
  EXPECT_EQ(text.back(), '\n');
  auto users = parse_password_file(text);
  ASSERT_TRUE(users) << users.error().report();
  EXPECT_TRUE(*verify_password(password, *users->at("alice")));

  // Placed after the checks that need no outside tool, since a skip leaves the test here.
  QB_REQUIRE_TOOL(test::htpasswd_tool);
  auto ok = test::run_process({test::htpasswd_tool, "-vb", file.string(), "alice", password});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.err.find("Password for user alice correct."), std::string::npos) << ok.err;
  auto wrong = test::run_process({test::htpasswd_tool, "-vb", file.string(), "alice", password + "x"});
  EXPECT_NE(wrong.status, 0);
}

TEST(CreatePasswordFile, PasswordChecksAfterBothPrompts) {
  struct Case {
    std::string first, second, expected_error;
  };
  const std::string length_error = "password must be 1\u201372 bytes (bcrypt's limit)";
  // The order of the checks shows in the rows: an empty first password with "x" as the second
  // reports the mismatch, and the length is reported only when both agree.
  const std::vector<Case> cases = {
      {"one", "two", "passwords do not match"},
      {"", "x", "passwords do not match"},
      {"x", "", "passwords do not match"},
      {"abc", "abcd", "passwords do not match"},
      {"", "", length_error},
      {std::string(73, 'p'), std::string(73, 'p'), length_error},
      {std::string(72, 'p'), std::string(72, 'p'), ""},
      {"crlf", "crlf", ""},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh directory, because an existing output file is refused.
    test::TempDir dir;
    auto file = dir / "users";
    // Ctrl-V makes the terminal pass a carriage return through instead of turning it into a line end.
    std::string line_end = c.first == "crlf" ? "\x16\r\n" : "\n";
    auto run = run_with_terminal("bob", file, {c.first + line_end, c.second + line_end});
    if (c.expected_error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      auto users = parse_password_file(read_all(file));
      ASSERT_TRUE(users);
      // In the crlf case the hash must match "crlf" alone, so the carriage return typed before the
      // line end may not become part of the password.
      EXPECT_TRUE(*verify_password(c.first, *users->at("bob")));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "Error: " + c.expected_error + "\n") << c.first;
      EXPECT_EQ(run.out, "");
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(run.echo_after);
  }
}

TEST(CreatePasswordFile, TerminalFailures) {
  test::TempDir dir;
  auto file = dir / "users";

  auto no_terminal = run_with_terminal("alice", file, {}, {.controlling_terminal = false});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_EQ(no_terminal.err, "Error: No such device or address (os error 6)\n");

  // Ctrl-D on an empty line makes the terminal return a read of zero bytes, which the command sees
  // as end of file.
  auto eof = run_with_terminal("alice", file, {"\x04"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_EQ(eof.err, "Error: unexpected end of file\n");
  EXPECT_TRUE(eof.echo_after);

  // Ctrl-C at the second prompt ends the command by SIGINT with echo back on.
  auto interrupted = run_with_terminal("alice", file, {"secret\n", "\x03"});
  EXPECT_EQ(interrupted.status, 128 + SIGINT);
  EXPECT_TRUE(interrupted.echo_after);
  // The runs above share this path, so one check covers them all.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CreatePasswordFile, FailuresAfterTheOpenLeaveNoFile) {
  test::TempDir dir;
  auto file = dir / "users";
  // Opening the file succeeds under a size limit of zero and the write fails, so the command has
  // to remove the file it just made.
  auto run = run_with_terminal("alice", file, {"secret\n", "secret\n"}, {.file_size_limit_zero = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: failed to write password file\n\nCaused by:\n    File too large (os error 27)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(file));

  // Here the open itself fails, which is reported with a different first line than a failed write.
  auto missing_dir = run_with_terminal("alice", dir / "missing" / "users", {"secret\n", "secret\n"});
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_EQ(missing_dir.err,
            "Error: failed to create password file\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace qb::auth
