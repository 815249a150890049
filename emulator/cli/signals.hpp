#pragma once
// SIGINT, SIGTERM and SIGHUP end the run as the quit key would: the
// machine is asked to stop, and a descriptor becomes readable for the
// debugger stub, which may be waiting for packets with the machine halted.
// SIGPIPE is ignored, so that a lost reader shows as EPIPE.
#include "cpu/machine.hpp"

namespace mpc555::cli {

class QuitSignals {
 public:
  // Throws std::runtime_error when the descriptor cannot be made.
  explicit QuitSignals(Machine& machine);
  ~QuitSignals();  // the machine is no longer asked; the handlers stay
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  static bool signalled();
  int fd() const;  // readable once a signal came
};

}  // namespace mpc555::cli
