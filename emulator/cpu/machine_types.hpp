#pragma once
// The words the machine and its parts share: configuration, run bounds,
// why a run stopped, and the callbacks a user of the machine may set.
// Parts of the machine include this, not machine.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bus/bus.hpp"
#include "bus/vtime.hpp"
#include "cpu/exception_table.hpp"

namespace mpc555 {

class Machine;

struct MachineConfig {
  std::uint64_t osc_hz = 4'000'000;       // reference oscillator; clock = osc * (MF + 1)
  enum class Fill { Byte, Random } fill = Fill::Byte;
  std::uint8_t fill_byte = 0x00;          // power-on content of memory no segment fills
  std::uint64_t fill_seed = 1;            // for Fill::Random (reproducible)
  bool watchdog_resets = false;           // --watchdog reset: expiry resets the chip
  std::optional<std::uint32_t> sypcr_at_reset;  // SYPCR as reset configuration / loader left it
  bool skip_idle = true;                  // skip virtual time in provably idle poll loops
  bool hand_over_loops = true;            // long counted register-only loops run on a hook-free core
  std::optional<std::uint32_t> start_pc;  // --pc: overrides the image's start address
  // New and dropped translations between two flushes of all translated
  // code (empty: the code cache's own budget); small values make tests
  // flush often.
  std::optional<std::uint64_t> translation_budget;
};

enum class StopReason : std::uint8_t {
  TimeLimit,         // exit 0
  InstructionLimit,  // exit 0
  Quit,              // user quit / input ended and output drained: exit 0
  Breakpoint,        // debugger breakpoint or run_until target reached
  Watchpoint,
  Step,
  Interrupted,       // request_stop()
  Returned,          // a call() returned to its trap address
  BusFault,          // exit 3
  WidthFault,        // exit 3
  WatchdogTimeout,   // exit 4
  CpuException,      // exit 5: illegal instruction, trap, sc, ...
  Caught,            // an exception entry, while the debugger catches them
  Refused,           // exit 2: e.g. IMMR moved away from ISB 0
};

enum class WatchKind : std::uint8_t { Write, Read, Access };

struct StopInfo {
  StopInfo() = default;
  StopInfo(StopReason why, std::uint32_t at, std::uint32_t data_addr, std::string text)
      : reason(why), pc(at), addr(data_addr), message(std::move(text)) {}

  StopReason reason = StopReason::Quit;
  std::uint32_t pc = 0;
  std::uint32_t addr = 0;   // fault or watchpoint data address
  std::string message;      // one line, e.g. "bus error: write of 2 bytes at 0x00500000 (pc 0x003FA1C8)"
  std::optional<WatchKind> watch;  // Watchpoint: the kind of the one that fired
  // CpuException and Caught: the vector the exception goes to and its SRR1
  // cause bits; none for one the core raised that has no vector here.
  std::optional<Vector> vector;
  std::uint32_t cause = 0;
  int exit_code() const;    // 0, 2, 3, 4, 5 as documented in --help
};

struct RunLimits {
  std::optional<Picos> max_time;                // absolute virtual time bound
  std::optional<std::uint64_t> max_instructions;  // count from the start of this run call
  // False for a slice of a longer run (the console's): the run may return
  // at the start of the block that would cross max_time, a little before
  // it. An exact stop inside a block retranslates that block the first
  // time a stop falls on that instruction.
  bool exact_time = true;
};

// Passes of a proven-idle poll loop that the machine accounted for in time
// and instruction count without executing them (MachineConfig::skip_idle).
// Each skipped pass made exactly the accesses of `pass`, shifted in time by
// a whole number of `pass_time`. The models saw none of them; a watchdog
// service pair the pass makes is carried over to the watchdog (its count
// and Watchdog::services()) as if every pass had run.
struct IdleSkip {
  Picos start;                      // time of the first skipped pass's first access
  Picos pass_time;                  // duration of one pass
  std::uint64_t passes;             // passes skipped
  std::uint64_t pass_instructions;  // instructions per pass
  std::span<const BusEvent> pass;   // one pass as it ran last, times of that run
};

// Where a serial channel's bytes are, as its model holds them now.
struct SciLine {
  std::size_t rx_queued = 0;               // received, not yet started on the line
  bool rx_on_line = false;                 // a frame coming in
  bool rx_unread = false;                  // RDRF: a byte waits in the data register
  std::optional<std::uint8_t> tx_on_line;  // in the transmit shifter
  std::optional<std::uint8_t> tx_waiting;  // in the data register, next after it
  bool quiet() const { return !rx_queued && !rx_on_line && !rx_unread && !tx_on_line && !tx_waiting; }
};

struct CallResult {
  StopInfo stop;           // Returned when the function came back
  std::uint32_t r3 = 0;    // result register
  bool returned() const { return stop.reason == StopReason::Returned; }
};

// Callbacks a user of the machine sets; Machine documents each.
using IdleHandler = std::function<bool(Machine&, Picos next_event)>;
enum class IdleMode : std::uint8_t { Blocking, NonBlocking };
using RamWriteHook = std::function<void(std::uint32_t pc, std::uint32_t addr, unsigned size)>;
using SkipObserver = std::function<void(const IdleSkip&)>;
using NoticeHandler = std::function<void(Picos, std::string_view)>;

}  // namespace mpc555
