#pragma once
// File descriptors owned once: closed when their owner goes, never twice,
// never one that a later open may have reused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace mpc555 {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe to oneself: a signal handler or another thread makes the read
// end readable, which wakes whoever polls it. Both ends are non-blocking,
// so a full pipe (a wake already pending) never blocks the notifier.
class SelfPipe {
 public:
  // Throws std::runtime_error: "<what>: <reason>".
  explicit SelfPipe(const char* what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }

  int read_fd() const { return read_.get(); }

  // Async-signal-safe; errno is left as it was.
  void notify(char byte = 1) const noexcept {
    const int saved = errno;
    [[maybe_unused]] const auto n = ::write(write_.get(), &byte, 1);
    errno = saved;
  }

  // Reads what is pending into `out` (at most `size` bytes); 0 when none.
  std::size_t take(char* out, std::size_t size) const noexcept {
    const ssize_t n = ::read(read_.get(), out, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Empties the pipe: the wakes so far are served.
  void drain() const noexcept {
    char buf[64];
    while (take(buf, sizeof buf) > 0) {
    }
  }

 private:
  UniqueFd read_, write_;
};

}  // namespace mpc555
