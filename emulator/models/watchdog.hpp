#pragma once
// Software watchdog of the USIU.
//
//   addr      name   width  reset       access
//   0x2FC004  SYPCR  32     0xFFFFFF07  read; written once after reset
//   0x2FC00E  SWSR   16     -           write 0x556C then 0xAA39; reads 0
//
// SYPCR fields (bit 0 = MSB):
//   SWTC 0-15  count        BMT 16-23  bus monitor timing  BME 24  bus monitor on
//   SWF 28     stop in freeze  SWE 29  watchdog on  SWRI 30  reset/NMI  SWP 31  /2048
//
// The counter runs on the system clock from reset with SWTC x (SWP ? 2048 : 1)
// clocks and expires when they have passed; the pair 0x556C, 0xAA39 written
// to SWSR with no other SWSR write in between reloads it. The model latches
// the first expiry: a service that comes later does not undo a timeout, so
// an emulator that skips idle time sees the same outcome as one that runs
// every pass. What the chip does on expiry (reset or NMI) is the caller's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "bus/peripheral.hpp"
#include "models/clock.hpp"

namespace mpc555 {

class Watchdog final : public Peripheral {
 public:
  static constexpr std::uint32_t kSypcr = 0x2FC004;
  static constexpr std::uint32_t kSwsr = 0x2FC00E;
  static constexpr std::uint32_t kSypcrReset = 0xFFFFFF07;

  static constexpr std::uint32_t kSwtcMask = 0xFFFF0000;  // SWTC, bits 0-15
  static constexpr std::uint32_t kBmtMask = 0x0000FF00;   // BMT, bits 16-23
  static constexpr std::uint32_t kBme = 0x00000080;       // bit 24
  static constexpr std::uint32_t kSwf = 0x00000008;       // bit 28
  static constexpr std::uint32_t kSwe = 0x00000004;       // bit 29
  static constexpr std::uint32_t kSwri = 0x00000002;      // bit 30
  static constexpr std::uint32_t kSwp = 0x00000001;       // bit 31

  static constexpr std::uint16_t kServiceFirst = 0x556C;
  static constexpr std::uint16_t kServiceSecond = 0xAA39;

  struct State {
    std::uint32_t sypcr;
    bool sypcr_written;     // the one write after reset has happened
    bool first_seen;        // 0x556C was the last SWSR write
    std::uint64_t services;
    Picos anchor;           // time the count was last (re)loaded or retimed
    std::uint64_t cycles_left;  // clocks left at `anchor`
    Picos timed_out;        // latched expiry, kNever while none
  };

  using NoticeHandler = std::function<void(Picos, std::string_view)>;

  // `clock` must outlive the watchdog; the board calls clock_changed().
  explicit Watchdog(const Clock& clock, std::uint32_t sypcr_at_reset = kSypcrReset);

  // SYPCR as the reset configuration (or a loader) leaves it: takes effect
  // at the next reset.
  void set_reset_value(std::uint32_t sypcr) { reset_value_ = sypcr; }
  std::uint32_t reset_value() const { return reset_value_; }

  void reset() override { reset(0); }
  // Reset at virtual time `now`: the count starts from there.
  void reset(Picos now);
  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) override;
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) override;
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const override;
  std::string_view reg_name(std::uint32_t addr) const override;
  void advance(Picos now) override {
    if (now >= expiry()) latch_expiry();
  }
  Picos next_event() const override { return expiry(); }

  // Time at which the count runs out (or ran out), kNever while SWE = 0.
  Picos expiry() const { return kept() ? expiry_ : work_out_expiry(clock_->system_hz()); }
  bool expired(Picos now) const { return now >= expiry(); }
  std::uint64_t services() const { return s_.services; }
  std::uint32_t sypcr() const { return s_.sypcr; }
  // Clocks in one full count of the current SYPCR.
  std::uint64_t count_cycles() const;

  // Poll loops: a store to SWSR keeps a pass idle. A pass whose SWSR
  // writes (in order, with no other SWSR write between passes) complete a
  // service, in a pass shorter than the count, holds the expiry off: every
  // pass alike when its writes are exactly one 0x556C, 0xAA39 pair, so
  // that skipped passes count as services; else only where it runs.
  bool store_keeps_idle(std::uint32_t addr) const override { return addr == kSwsr; }
  PassHold judge_pass(std::span<const PassAccess> pass, std::uint64_t pass_cycles) const override;
  // Each pass serviced the watchdog, the last at its completing write.
  void account_for_passes(std::uint64_t passes, std::span<const PassAccess> last_pass) override;

  // The system clock changed at `now` from `old_hz`: the clocks counted so
  // far were at the old rate, the rest run at the new one.
  void clock_changed(Picos now, std::uint64_t old_hz);

  // Anomalies worth a trace line: SYPCR rewrites, broken service sequences.
  void set_notice_handler(NoticeHandler handler) { notice_ = std::move(handler); }

  const State& state() const { return s_; }
  void restore(const State& state) {
    s_ = state;
    retime();
  }

 private:
  void write_swsr(std::uint16_t value, Picos now);
  // The SWSR writes of a poll pass: how many, and the last that completes
  // a service (null when none does).
  struct PassWrites {
    std::size_t count = 0;
    const PassAccess* last_service = nullptr;
  };
  static PassWrites swsr_writes(std::span<const PassAccess> pass);
  // Every store but that one: an expiry due, the faults and SYPCR.
  [[gnu::noinline]] Access write_other(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now);
  // A fresh count from `now`; only while no expiry is latched.
  void reload(Picos now);
  Picos expiry_at(std::uint64_t hz) const;  // with the count running at `hz`
  void latch(Picos now, std::uint64_t hz);
  [[gnu::noinline]] void notice_sypcr_ignored(Picos now, std::uint32_t value) const;
  [[gnu::noinline]] void notice_broken_sequence(Picos now, std::uint16_t value) const;
  void notice(Picos now, std::string_view text) const;
  // expiry() is asked at every register access: it is kept for the system
  // clock it was worked out at, and dropped whenever the state changes.
  // The bus is told the earliest expiry any clock could give.
  void retime() {
    expiry_hz_ = 0;
    set_quiet_until(earliest_expiry());
  }
  // The expiry kept is the one of this clock, and still ahead of `now`:
  // advance(now) has nothing to do, and no call need say so.
  bool kept_ahead(Picos now) const { return kept() && now < expiry_; }
  bool kept() const { return expiry_hz_ == clock_->system_hz(); }  // expiry_ is this clock's
  Picos earliest_expiry() const;
  [[gnu::noinline]] Picos work_out_expiry(std::uint64_t hz) const;
  [[gnu::noinline]] void latch_expiry();
  // How long `cycles` clocks of the running count last at `hz`, and at
  // the fastest clock (rounded down); kNever while SWE = 0 or too long.
  Picos span_at(std::uint64_t cycles, std::uint64_t hz) const;
  Picos shortest_span(std::uint64_t cycles) const;
  // `span` after `anchor`, or kNever past the end of time.
  static Picos after(Picos anchor, Picos span) { return span >= kNever - anchor ? kNever : anchor + span; }

  const Clock* clock_;
  Picos shortest_cycle_;  // of the fastest clock, rounded down
  std::uint32_t reset_value_;
  State s_{};
  mutable Picos expiry_ = kNever;
  mutable std::uint64_t expiry_hz_ = 0;  // 0: expiry_ is stale
  // A full count of one SYPCR at one clock: every service reloads it, and
  // both rarely change.
  struct FullCount {
    std::uint32_t sypcr = 0;
    std::uint64_t hz = 0;  // 0: not worked out
    std::uint64_t cycles = 0;
    Picos span = kNever;      // span_at(cycles, hz)
    Picos shortest = kNever;  // shortest_span(cycles)
  };
  FullCount full_;
  [[gnu::noinline]] void work_out_full_count(std::uint64_t hz);
  NoticeHandler notice_;
};

}  // namespace mpc555
