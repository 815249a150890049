#pragma once
// The special registers the CPU layer serves instead of Unicorn: the
// timebase and decrementer (counting at the oscillator / 4 in virtual
// time), IMMR and BBCMCR, and the exception registers (SRR0, SRR1, DAR,
// DSISR, SPRG0-3) that the machine's exception entry and rfi use. Unicorn
// crashes on the first two and ignores IMMR and BBCMCR
// (cpu/unicorn/served_instructions.hpp hooks the instructions).
#include <array>
#include <cstdint>
#include <optional>

#include "bus/vtime.hpp"
#include "cpu/stops.hpp"
#include "models/board.hpp"

namespace mpc555 {

class SprUnit {
 public:
  // IMMR: ISB (bits 28-30) places the register space, FLEN (bit 20)
  // enables the on-chip flash. Bits 0-15 (part and mask numbers) are read-only.
  static constexpr std::uint32_t kImmrIsbMask = 0x0000000E;
  static constexpr std::uint32_t kImmrFlen = 0x00000800;
  static constexpr std::uint32_t kImmrReset = kImmrFlen;
  static constexpr std::uint32_t kImmrWritable = 0x0000FFFF;

  struct State {
    std::uint32_t immr = kImmrReset;
    std::uint32_t bbcmcr = 0;
    std::int64_t tb_offset = 0;   // timebase minus ticks since time 0
    std::uint32_t dec_value = 0;  // decrementer as last written, at dec_ticks
    std::uint64_t dec_ticks = 0;
    std::uint32_t srr0 = 0;
    std::uint32_t srr1 = 0;
    std::uint32_t dar = 0;
    std::uint32_t dsisr = 0;
    std::array<std::uint32_t, 4> sprg{};
    // The decrementer's request, set when DEC passes from 0 to -1 and kept
    // until taken, and the tick of the next such pass not yet seen.
    bool dec_pending = false;
    std::uint64_t dec_next = 1;
  };

  SprUnit(Board& board, Stops& stops) : board_(board), stops_(stops) {}

  // Told every value SRR0, SRR1, DAR, DSISR and SPRG0-3 take, for a core
  // that keeps copies of its own (Engine::set_exception_spr). Those copies
  // are then the values: the core's own mtspr may write them unseen, so
  // they are read back (Engine::exception_spr) wherever they are used.
  using MirrorFn = void (*)(void* owner, unsigned spr, std::uint32_t value);
  using ReadBackFn = std::uint32_t (*)(const void* owner, unsigned spr);
  void mirror_to(MirrorFn fn, ReadBackFn read_back, void* owner) {
    mirror_ = fn;
    read_back_ = read_back;
    mirror_owner_ = owner;
    mirror_all();
  }

  void power_on() {
    s_ = State{};
    mirror_all();
  }
  // The watchdog reset the chip at `t`: timebase and decrementer restart there.
  void chip_reset(Picos t);
  State save() const { return current(); }
  void restore(const State& state) {
    s_ = state;
    mirror_all();
  }

  std::uint32_t read(unsigned spr, Picos t) const;
  // False when the write stops the run (a register-space move it refuses).
  bool write(unsigned spr, std::uint32_t value, Picos t, std::uint32_t pc);
  // SRR0, SRR1, DAR, DSISR, DEC and SPRG0-3: what a debugger reads and
  // writes (poke: as the guest's write, untraced).
  static bool debugger_visible(unsigned spr);
  void poke(unsigned spr, std::uint32_t value, Picos t);
  // The MSR after a write to EIE, EID or NRI; none for other SPRs.
  static std::optional<std::uint32_t> msr_after_write(unsigned spr, std::uint32_t msr);

  // Whether the decrementer's request is up at `t`.
  bool dec_request(Picos t);
  void take_dec_request() { s_.dec_pending = false; }
  // When the request rises next: 0 while it is up.
  Picos dec_request_at() const;

  // What exception entry sets and rfi reads.
  struct Saved {
    std::uint32_t srr0, srr1;
  };
  Saved saved() const {
    if (read_back_) return {read_back_(mirror_owner_, kSrr0), read_back_(mirror_owner_, kSrr1)};
    return {s_.srr0, s_.srr1};
  }
  void enter(std::uint32_t srr0, std::uint32_t srr1) {
    s_.srr0 = srr0;
    s_.srr1 = srr1;
    mirror(kSrr0, srr0);
    mirror(kSrr1, srr1);
  }
  void set_data_fault(std::uint32_t dar, std::uint32_t dsisr) {
    s_.dar = dar;
    s_.dsisr = dsisr;
    mirror(kDar, dar);
    mirror(kDsisr, dsisr);
  }

 private:
  static constexpr unsigned kDsisr = 18, kDar = 19, kSrr0 = 26, kSrr1 = 27, kSprg0 = 272;
  void mirror(unsigned spr, std::uint32_t value) {
    if (mirror_) mirror_(mirror_owner_, spr, value);
  }
  void mirror_all();
  // The state with the core's copies read back.
  State current() const;
  std::uint64_t ticks(Picos t) const;
  void set_exception_spr(unsigned spr, std::uint32_t value);
  std::uint64_t timebase(Picos t) const { return ticks(t) + static_cast<std::uint64_t>(s_.tb_offset); }

  Board& board_;
  Stops& stops_;
  State s_;
  MirrorFn mirror_ = nullptr;
  ReadBackFn read_back_ = nullptr;
  void* mirror_owner_ = nullptr;
};

}  // namespace mpc555
