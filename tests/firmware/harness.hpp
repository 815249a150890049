#pragma once
// Test harness for the firmware images in the emulator: loading and booting,
// a recorded bus trace, RAM store tracking, and the console's byte streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console_line.hpp"
#include "cpu/machine.hpp"

namespace fwtest {

using mpc555::Machine;
using mpc555::MachineConfig;
using mpc555::Picos;
using Bytes = std::vector<std::uint8_t>;

// Register addresses as the chip has them (the firmware's own header is for
// the target and is not included here).
inline constexpr std::uint32_t kSci[] = {0, 0x305008, 0x305020};  // by channel
inline constexpr std::uint32_t kSccr0 = 0, kSccr1 = 2, kSr = 4, kDr = 6;
inline constexpr std::uint32_t kSwsr = 0x2FC00E;
inline constexpr std::uint32_t kSprImmr = 638, kSprBbcmcr = 560;

std::shared_ptr<const mpc555::Image> load_image(const std::string& file);  // cached per file
std::unique_ptr<Machine> make_machine(const std::string& file, MachineConfig config = {});

Bytes bytes(std::string_view text);

struct Access {
  bool write;
  std::uint32_t addr;
  unsigned width;
  std::uint32_t value;
  std::string name;
  bool operator==(const Access&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Access& a);

// Bus trace and RAM stores in one ordered log while in scope.
class Recorder final : public mpc555::BusObserver {
 public:
  explicit Recorder(Machine& machine);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void on_access(const mpc555::BusEvent& event) override;

  struct Store {
    std::uint32_t pc;
    std::uint32_t addr;
    unsigned size;
    std::size_t bus_index;  // number of bus accesses before it
  };
  std::vector<Access> bus;
  std::vector<Store> ram;

  // The wait and transfer steps on one SCI channel as letters: S status
  // read, W data write, R data read, a/b the two watchdog keys.
  std::string waits(unsigned channel) const;
  // Bytes written to a channel's data register, in order.
  Bytes sent(unsigned channel) const;
  // Accesses to a channel's four registers.
  std::vector<Access> on_channel(unsigned channel) const;

 private:
  Machine& machine_;
};

// Runs to the entry of `function` (after at least one step when already
// there), within an instruction budget.
void run_to(Machine& m, const std::string& function, std::uint64_t budget = 5'000'000);
// Lets virtual time pass with the firmware running, for `frames` frame
// times of the console's bit rate.
void let_frames_pass(Machine& m, unsigned frames);
using mpc555::support::frame_time;  // at the firmware's SCxBR

// Lets virtual time pass between calls by calling delay, which touches
// no register.
void pass_time_in_calls(Machine& m, Picos duration);

// Calls a firmware function and expects it to return; gives r3.
std::uint32_t call(Machine& m, const std::string& function, std::initializer_list<std::uint32_t> args = {});

// Scratch RAM the firmware never uses (its heap region).
std::uint32_t scratch(const Machine& m, std::uint32_t offset = 0);
void put_string(Machine& m, std::uint32_t addr, const Bytes& text);  // with terminator
Bytes read_bytes(const Machine& m, std::uint32_t addr, std::size_t n);

// Greeting as it goes out on the line: CR LF, blank, "Hello World!".
const Bytes& greeting_on_wire();

}  // namespace fwtest
