#pragma once
// A terminal on a machine's SCI1: bytes typed in, paced or at the line
// rate, and the output read in slices of a few frames until it ends with a
// marker, bounded in virtual time. The tests report a failed read as a
// test failure, the bench as an error.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cpu/machine.hpp"

namespace mpc555::support {

class Terminal {
 public:
  explicit Terminal(std::unique_ptr<Machine> machine);

  Machine& m() { return *machine_; }
  const Machine& m() const { return *machine_; }
  Picos frame_time() const;  // at the firmware's SCxBR

  // Bytes on RXD: paced (each after the firmware read the one before) or
  // back to back at the line rate.
  void send(std::string_view bytes, bool paced = true);

  struct Output {
    std::string text;     // what came, CR LF as sent
    std::string failure;  // empty when the marker came in time
    bool ok() const { return failure.empty(); }
  };
  // Runs until the output since the call ends with `marker` and all input
  // is read, within `frames` frame times; any stop but the time bound of a
  // slice is a failure.
  Output read_until(std::string_view marker, std::uint64_t frames);

 private:
  std::unique_ptr<Machine> machine_;
};

}  // namespace mpc555::support
