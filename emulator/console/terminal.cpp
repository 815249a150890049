#include "console/terminal.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mpc555 {

namespace {

// A signal handler can reach nothing but globals: the one terminal in raw
// mode and its saved settings.
volatile sig_atomic_t g_active = 0;
int g_fd = -1;
termios g_saved{};

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
struct sigaction g_previous[sizeof kFatal / sizeof kFatal[0]];

void on_fatal(int sig) {
  RawTerminal::restore_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void at_exit() { RawTerminal::restore_now(); }

}  // namespace

bool RawTerminal::is_terminal(int fd) { return ::isatty(fd) == 1; }

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  if (g_active) throw std::logic_error("terminal: raw mode is already on");
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) throw std::runtime_error(std::string("terminal: ") + std::strerror(errno));
  g_saved = mode;
  g_fd = fd;
  static bool registered = false;
  if (!registered) {
    std::atexit(at_exit);
    registered = true;
  }
  for (std::size_t i = 0; i < std::size(kFatal); ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(kFatal[i], &sa, &g_previous[i]);
  }
  // Raw: no line editing, no echo, no signal keys, no output processing,
  // 8-bit characters; read returns as soon as one byte is there.
  ::cfmakeraw(&mode);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  g_active = 1;
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    g_active = 0;
    throw std::runtime_error(std::string("terminal: cannot set raw mode: ") + std::strerror(errno));
  }
}

RawTerminal::~RawTerminal() {
  restore_now();
  for (std::size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &g_previous[i], nullptr);
}

bool RawTerminal::active() { return g_active != 0; }

void RawTerminal::restore_now() {
  if (!g_active) return;
  g_active = 0;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

}  // namespace mpc555
