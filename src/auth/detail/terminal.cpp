#include "auth/detail/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "common/fd.hpp"

namespace qb::auth::detail {

namespace {

// State the signal handler needs to give the terminal its echo back; only async-signal-safe calls use it.
int g_tty_fd = -1;
termios g_saved_mode;
volatile sig_atomic_t g_interrupted = 0;

constexpr std::array<int, 4> restore_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, restore_signals.size()> g_previous;
std::array<bool, restore_signals.size()> g_installed{};

void restore_on_signal(int signo) {
  int saved_errno = errno;
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_mode);
  g_interrupted = 1;
  // Hand the signal to whatever was there before (usually the default action, which ends the process).
  for (std::size_t i = 0; i < restore_signals.size(); ++i) {
    if (restore_signals[i] == signo && g_installed[i]) {
      ::sigaction(signo, &g_previous[i], nullptr);
      g_installed[i] = false;
    }
  }
  ::raise(signo);
  errno = saved_errno;
}

class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) {
    g_saved_mode = saved;
    g_tty_fd = fd;
    g_interrupted = 0;
    for (std::size_t i = 0; i < restore_signals.size(); ++i) {
      struct sigaction previous {};
      ::sigaction(restore_signals[i], nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) continue;  // an ignored signal cannot end the prompt
      struct sigaction action {};
      action.sa_handler = restore_on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no SA_RESTART: a handled signal ends the read
      g_installed[i] = ::sigaction(restore_signals[i], &action, &g_previous[i]) == 0;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the user still sees the line end
    ok_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    if (!ok_) error_ = errno;
  }
  ~EchoOff() {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_mode);
    for (std::size_t i = 0; i < restore_signals.size(); ++i) {
      if (g_installed[i]) ::sigaction(restore_signals[i], &g_previous[i], nullptr);
      g_installed[i] = false;
    }
    g_tty_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool ok() const { return ok_; }
  int error() const { return error_; }

 private:
  bool ok_ = false;
  int error_ = 0;
};

}  // namespace

Result<std::string> prompt_password(std::string_view prompt) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return Error::os(errno);
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) return Error::os(errno);
  std::string line;
  {
    // Echo goes off before the prompt shows, so nothing typed right after it is echoed.
    EchoOff echo_off(tty.get(), saved);
    if (!echo_off.ok()) return Error::os(echo_off.error());
    QB_TRY(write_all(tty.get(), prompt));
    while (true) {
      char c;
      ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0) {
        if (errno == EINTR && !g_interrupted) continue;
        return Error::os(errno);
      }
      if (n == 0) return Error("unexpected end of file");
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qb::auth::detail
