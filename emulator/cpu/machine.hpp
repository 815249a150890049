#pragma once
// The emulated board: a PowerPC core (Unicorn) in front of the chip's memory
// map and register models, with virtual time, bounds, breakpoints, snapshots
// and a function-call facility for tests. This header is the contract that
// the command, the debugger stub, the tests and the benchmarks are written
// against.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus.hpp"
#include "bus/vtime.hpp"
#include "cpu/machine_types.hpp"
#include "loader/image.hpp"

namespace mpc555 {

class Board;  // models/board.hpp: every register model and the bus map

class Machine {
 public:
  explicit Machine(std::shared_ptr<const Image> image, MachineConfig config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Power-on: memory filled, segments loaded, models reset, pc at the start
  // address (ELF entry, or the reset slot of gInterruptVectorTable, or --pc).
  void reset();

  StopInfo run(const RunLimits& limits = {});
  StopInfo run_until(std::uint32_t pc, const RunLimits& limits = {});
  StopInfo step();
  void request_stop();  // callable from another thread or a signal handler

  // Debugger support.
  void add_breakpoint(std::uint32_t pc);
  void remove_breakpoint(std::uint32_t pc);
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  // While on, every exception entry, interrupts included, ends the run as
  // it leaves the core: the pc at the vector, SRR0, SRR1 and the MSR as the
  // entry set them, before the handler's first instruction (StopReason::
  // Caught, naming the vector and cause; the message as the trace's note).
  // Running on runs the handler. Off until set; reset() keeps it.
  void set_catch_exceptions(bool on);

  // Core registers (UC_PPC_REG_* numbering is not exposed).
  std::uint32_t gpr(unsigned n) const;
  void set_gpr(unsigned n, std::uint32_t value);
  std::uint32_t pc() const;
  void set_pc(std::uint32_t value);
  std::uint32_t lr() const;
  void set_lr(std::uint32_t value);
  std::uint32_t ctr() const;
  void set_ctr(std::uint32_t value);
  std::uint32_t cr() const;
  void set_cr(std::uint32_t value);
  std::uint32_t xer() const;
  void set_xer(std::uint32_t value);
  std::uint32_t msr() const;
  void set_msr(std::uint32_t value);
  // The SPRs the machine keeps: SRR0 (26), SRR1 (27), DAR (19), DSISR (18),
  // DEC (22, counting in virtual time), SPRG0-3 (272-275). A debugger's
  // access: nothing is traced. Others throw std::out_of_range.
  std::uint32_t spr(unsigned n) const;
  void set_spr(unsigned n, std::uint32_t value);

  // Memory as a debugger sees it: flash and SRAM bytes, register space
  // through the models' side-effect-free peek. False if any byte is unmapped.
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) const;
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in);  // flash too (debug/program)
  std::uint8_t read8(std::uint32_t addr) const;    // throw std::out_of_range when unmapped
  std::uint16_t read16(std::uint32_t addr) const;  // big-endian
  std::uint32_t read32(std::uint32_t addr) const;
  void write8(std::uint32_t addr, std::uint8_t value);
  void write16(std::uint32_t addr, std::uint16_t value);
  void write32(std::uint32_t addr, std::uint32_t value);

  const Image& image() const;
  std::uint32_t addr_of(std::string_view symbol) const;  // throws std::out_of_range naming it

  // Calls a function of the image by name (C++ names demangled, e.g.
  // "serial::GetAddr"): r3.. = args, r2/r13 = _SDA2_BASE_/_SDA_BASE_,
  // lr = a trap address. Runs until the function returns, another stop, or
  // `budget` instructions.
  // The callee gets a 16-byte frame (back chain 0, then its LR save word)
  // just below r1 when r1 lies in the image's stack (__SP_END, __SP_INIT],
  // else just below __SP_INIT; nothing at or above that r1 is written, so
  // a call from a snapshot at main leaves main's frame and the initial one
  // intact. A function that returns leaves r1 at that frame. A call made
  // while r1 still is the frame of the call before (calls in a row, with or
  // without a restore of a snapshot taken between them) reuses that frame
  // instead of opening one below it, so any number of calls in a row stay
  // at one depth. Snapshots carry this; reset() forgets it.
  CallResult call(std::string_view function, std::initializer_list<std::uint32_t> args = {},
                  std::uint64_t budget = 50'000'000);

  // Whole-machine state: registers, memory, models, time.
  class Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  void restore(const Snapshot& snapshot);

  // Console and test back doors. Channels are 1 (SCI1) and 2 (SCI2).
  void queue_rx(unsigned channel, std::span<const std::uint8_t> bytes);
  std::size_t rx_queued(unsigned channel) const;  // bytes not yet delivered to the receive data register
  std::vector<std::uint8_t> take_tx(unsigned channel);  // bytes whose stop bit has gone out
  bool tx_idle(unsigned channel) const;
  // Paced delivery: each queued byte starts only after the firmware has read
  // the previous one from the receive data register (scripted input).
  void set_rx_paced(unsigned channel, bool paced);
  SciLine sci_line(unsigned channel) const;

  // Called when the core is provably idle in a poll loop and no model event
  // is due before `next_event` (kNever: nothing will ever change by itself;
  // a watchdog that the loop services does not count as an event).
  // The handler may block on host input and queue bytes; it returns false to
  // end the run with StopReason::Quit. It runs inside the run: it may queue
  // and take bytes, read state and request a stop, but must not run, step,
  // reset or restore the machine, nor change its registers (the setters
  // throw std::logic_error while it runs) or memory.
  // When it returns true and still nothing is due, time skips only so far:
  //  - IdleMode::Blocking (a console waiting for a key): virtual time moves
  //    on by the real time the handler blocked, no more. A handler that
  //    returns at once thus gets time to move only by the passes that run
  //    until it is called again: the wait stops being skipped.
  //  - IdleMode::NonBlocking (a handler that only looks at state or moves
  //    host I/O without waiting): time skips on to the next bound, as with
  //    no handler, and with no bound the run ends with StopReason::Quit.
  // Input the handler queued is an event, so skipping stops there in both
  // modes. Without a handler, an idle loop with nothing due and no bound
  // ends the run with StopReason::Quit.
  // With skip_idle off nothing is skipped and the handler must not block:
  // it is called in repeating poll loops now and then with next_event =
  // now(), to move host I/O, and on every pass of a proven-idle loop with
  // nothing due with kNever (a branch to self: now and then), as with
  // skipping, so that a handler that ends the run there ends it at the same
  // point in both modes.
  using IdleHandler = mpc555::IdleHandler;
  using IdleMode = mpc555::IdleMode;
  void set_idle_handler(IdleHandler handler, IdleMode mode = IdleMode::Blocking);

  // Observes every store to SRAM (pc, address, size), for write guards and
  // the stack high-water mark. Costs speed while set.
  using RamWriteHook = mpc555::RamWriteHook;
  void set_ram_write_hook(RamWriteHook hook);

  // Readable from request_stop() until the run it stops has returned: a
  // blocking idle handler polls it beside its own input.
  int wake_fd() const;

  // Skipped idle passes, as they happen (for the trace).
  using SkipObserver = mpc555::SkipObserver;
  void set_skip_observer(SkipObserver observer);
  std::uint64_t skipped_passes() const;  // since reset
  // Passes of counted register-only loops (`bdnz` over integer work) that
  // a second, hook-free core ran, since the machine was made. They count
  // in instructions() and time like any other.
  std::uint64_t handed_over_passes() const;
  // Flushes of all translated code (MachineConfig::translation_budget),
  // since the machine was made.
  std::uint64_t translation_flushes() const;

  // One-line notes worth a trace line: model anomalies (data write without
  // status read, overrun, SYPCR rewrite), watchdog resets.
  using NoticeHandler = mpc555::NoticeHandler;
  void set_notice_handler(NoticeHandler handler);

  Picos now() const;
  std::uint64_t instructions() const;  // executed since reset
  bool skips_idle() const;             // MachineConfig::skip_idle
  std::uint64_t system_hz() const;
  Bus& bus();
  Board& board();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mpc555
