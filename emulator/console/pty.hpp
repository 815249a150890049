#pragma once
// A pseudo-terminal standing in for a board's serial connector: picocom,
// screen or minicom attach to its path. Mode 0600 (the user's only), raw.
// The emulator keeps the far side open too, so a terminal program may come
// and go without the line hanging up; output written while nobody listens
// fills the pseudo-terminal's buffer and the rest is dropped, as a line
// with nothing plugged in would lose it.
#include <string>

namespace mpc555 {

class Pty {
 public:
  // Throws std::runtime_error with the reason.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return master_; }  // non-blocking, read and write

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace mpc555
