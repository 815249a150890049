#pragma once
// A pseudo-terminal standing in for a board's serial connector: picocom,
// screen or minicom attach to its path. Mode 0600 (the user's only), raw.
// The emulator keeps the far side open too, so a terminal program may come
// and go without the line hanging up; output written while nobody listens
// fills the pseudo-terminal's buffer and the rest is dropped, as a line
// with nothing plugged in would lose it.
//
// Whether a client has the line open is told by the kernel's open and
// close events on the far side's path (inotify): the emulator's own open
// comes before the watch, so every event counted is a client's.
#include <chrono>
#include <functional>
#include <string>

#include "util/fd.hpp"

namespace mpc555 {

class Pty {
 public:
  // Throws std::runtime_error with the reason.
  Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return master_.get(); }  // non-blocking, read and write

  // Some program other than the emulator has the far side open.
  bool has_client();

  // Blocks until a client has opened the far side, then for `settle` more,
  // the moment terminal programs take to set the line up and flush it
  // (picocom and screen discard what came before). Returns false as soon
  // as `give_up` says so (asked at least every 100 ms and after a signal).
  bool wait_for_client(const std::function<bool()>& give_up,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(200));

 private:
  void count_events();

  UniqueFd master_;
  UniqueFd slave_;  // held open, so that the line stays up between clients
  UniqueFd watch_;  // inotify
  int clients_ = 0;
  std::string path_;
};

}  // namespace mpc555
