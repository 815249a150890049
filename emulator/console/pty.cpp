#include "console/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace mpc555 {

namespace {
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("pty: ") + what + ": " + std::strerror(errno)); }
}  // namespace

Pty::Pty() {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_) fail("cannot open a pseudo-terminal");
  if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) fail("cannot unlock the pseudo-terminal");
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) fail("no name for the pseudo-terminal");
  path_ = name;
  if (::chmod(name, S_IRUSR | S_IWUSR) != 0) fail("cannot set mode 0600");
  slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_) fail("cannot open the far side");
  termios mode{};
  if (::tcgetattr(slave_.get(), &mode) != 0) fail("cannot read the line settings");
  ::cfmakeraw(&mode);
  if (::tcsetattr(slave_.get(), TCSANOW, &mode) != 0) fail("cannot set raw mode");
  const int flags = ::fcntl(master_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail("cannot make it non-blocking");
  watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch_ || ::inotify_add_watch(watch_.get(), name, IN_OPEN | IN_CLOSE) < 0) {
    fail("cannot watch the far side for clients");
  }
}

void Pty::count_events() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch_.get(), buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing more (the descriptor never ends)
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      if (ev.mask & IN_OPEN) ++clients_;
      if ((ev.mask & IN_CLOSE) && clients_ > 0) --clients_;
      // Events were lost: whoever opened it may still be there.
      if (ev.mask & IN_Q_OVERFLOW) clients_ = 1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
}

bool Pty::has_client() {
  count_events();
  return clients_ > 0;
}

bool Pty::wait_for_client(const std::function<bool()>& give_up, std::chrono::milliseconds settle) {
  while (!has_client()) {
    if (give_up()) return false;
    pollfd p{watch_.get(), POLLIN, 0};
    ::poll(&p, 1, 100);  // EINTR: a signal, asked about at once
  }
  const auto end = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < end) {
    if (give_up()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                               std::chrono::milliseconds(20)));
  }
  return true;
}

}  // namespace mpc555
