#pragma once
// Raw mode for the controlling terminal while the firmware owns the
// console: every key goes to the firmware at once, its output reaches the
// screen unchanged. The saved mode comes back on every way out: the
// destructor, exit(), and every signal that ends the process; while the
// process is stopped (SIGTSTP) too, and raw mode again when it continues
// in the foreground.
#include <termios.h>

namespace mpc555 {

class RawTerminal {
 public:
  static bool is_terminal(int fd);

  // Throws std::runtime_error if the mode cannot be read or set.
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Puts the saved mode back; safe from a signal handler.
  static void restore_now();
  // Raw mode is on: a line end must be "\r\n".
  static bool active();

 private:
  int fd_;
};

}  // namespace mpc555
