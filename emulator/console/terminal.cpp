#include "console/terminal.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mpc555 {

namespace {

// A signal handler can reach nothing but globals: the one terminal in raw
// mode, its saved settings and the raw ones.
volatile sig_atomic_t g_active = 0;
int g_fd = -1;
termios g_saved{};
termios g_raw{};

// Every signal whose default action ends the process, except those the
// command serves itself as a quit (SIGINT, SIGTERM, SIGHUP) and SIGPIPE,
// which it ignores to see EPIPE.
std::vector<int> ending_signals() {
  std::vector<int> s = {SIGSEGV, SIGBUS,    SIGABRT, SIGFPE,  SIGILL,  SIGQUIT, SIGTRAP, SIGSYS,
                        SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
                        SIGPWR,  SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) s.push_back(sig);
  return s;
}

struct Installed {
  int sig;
  struct sigaction previous;
};
std::vector<Installed> g_installed;

bool in_foreground() { return ::tcgetpgrp(g_fd) == ::getpgrp(); }

// Sets the mode even from the background: there SIGTTOU would stop the
// process instead, a dying one included.
void set_mode(const termios& mode) {
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, &before);
  ::tcsetattr(g_fd, TCSANOW, &mode);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void on_ending(int sig) {
  RawTerminal::restore_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // delivered, by its default action, once this handler returns
}

// Stopped (kill -TSTP) with the terminal as the shell wants it; raw again
// on the way back.
void on_stop(int sig) {
  const int saved_errno = errno;
  if (g_active) set_mode(g_saved);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);  // stops here until SIGCONT
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  errno = saved_errno;
}

// Continued (fg after a stop, SIGSTOP included): the shell has put its own
// mode back meanwhile. In the background the mode is left alone; the
// SIGCONT of a later fg sets it.
void on_continue(int) {
  const int saved_errno = errno;
  if (g_active && in_foreground()) ::tcsetattr(g_fd, TCSANOW, &g_raw);
  errno = saved_errno;
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  Installed entry{sig, {}};
  if (::sigaction(sig, &sa, &entry.previous) != 0) return;
  // A signal the caller chose to ignore (nohup and the like) stays ignored.
  if (entry.previous.sa_handler == SIG_IGN) {
    ::sigaction(sig, &entry.previous, nullptr);
    return;
  }
  g_installed.push_back(entry);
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
  // Raw: no line editing, no echo, no signal keys, no output processing,
  // 8-bit characters; read returns as soon as one byte is there.
  ::cfmakeraw(&mode);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  g_raw = mode;
  for (int sig : ending_signals()) install(sig, on_ending, SA_RESETHAND);
  install(SIGTSTP, on_stop, 0);
  install(SIGCONT, on_continue, SA_RESTART);
  g_active = 1;
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    const int error = errno;
    g_active = 0;
    for (const Installed& i : g_installed) ::sigaction(i.sig, &i.previous, nullptr);
    g_installed.clear();
    throw std::runtime_error(std::string("terminal: cannot set raw mode: ") + std::strerror(error));
  }
}

RawTerminal::~RawTerminal() {
  restore_now();
  for (const Installed& i : g_installed) ::sigaction(i.sig, &i.previous, nullptr);
  g_installed.clear();
}

bool RawTerminal::active() { return g_active != 0; }

void RawTerminal::restore_now() {
  if (!g_active) return;
  g_active = 0;
  set_mode(g_saved);
}

}  // namespace mpc555
