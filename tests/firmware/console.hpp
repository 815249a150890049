#pragma once
// Fixture for calls into the console module of the RAM image: the image
// booted to its first wait (both channels set up, ioport 0, the greeting
// out on the line), restored before every case, with a fresh recorder.
#include <optional>

#include "harness.hpp"

namespace fwtest {

class ConsoleCalls {
 protected:
  void start() {
    if (!machine_) {
      machine_ = make_machine("hello-ram.elf");
      run_to(*machine_, "serial::GetSByte");
      let_frames_pass(*machine_, 4);
      machine_->take_tx(1);
      ready_ = machine_->snapshot();
    }
    machine_->restore(*ready_);
    rec.emplace(*machine_);
  }
  Machine& m() { return *machine_; }
  std::uint32_t addr(const char* symbol) { return machine_->addr_of(symbol); }

  std::optional<Recorder> rec;

 private:
  static inline std::unique_ptr<Machine> machine_;
  static inline std::shared_ptr<const Machine::Snapshot> ready_;
};

}  // namespace fwtest
