#pragma once
// System clock of the USIU: the reference oscillator multiplied by the PLL.
//
//   addr      name    width  reset       fields used
//   0x2FC280  SCCR    32     0x00000000  recorded only
//   0x2FC284  PLPRCR  32     0x00400000  MF = bits 0-11 (MSB = bit 0)
//
// System clock = oscillator x (MF + 1); MF = 4 at reset, so 20 MHz from a
// 4 MHz oscillator. The PLL relocks instantly: a new MF applies from the
// store on, and the change handler lets counters clocked by the system
// clock (the software watchdog) account for the time at the old rate.
#include <cstdint>
#include <functional>

#include "bus/peripheral.hpp"

namespace mpc555 {

class Clock final : public Peripheral {
 public:
  static constexpr std::uint32_t kSccr = 0x2FC280;
  static constexpr std::uint32_t kPlprcr = 0x2FC284;
  static constexpr std::uint32_t kPlprcrReset = 0x00400000;  // MF = 4
  static constexpr std::uint64_t kDefaultOscHz = 4'000'000;

  struct State {
    std::uint32_t sccr;
    std::uint32_t plprcr;
  };

  // Throws std::invalid_argument for a zero oscillator frequency.
  explicit Clock(std::uint64_t osc_hz = kDefaultOscHz);

  void reset() override;
  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) override;
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) override;
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const override;
  std::string_view reg_name(std::uint32_t addr) const override;
  bool timed() const override { return false; }

  std::uint64_t osc_hz() const { return osc_hz_; }
  std::uint32_t mf() const { return mf_of(s_.plprcr); }
  // Asked at every register access; changes only with PLPRCR.
  std::uint64_t system_hz() const { return system_hz_; }
  // The most the PLL multiplies the oscillator by (MF is 12 bits).
  static constexpr std::uint64_t kMaxMultiplier = 4096;
  // Period of one system clock, rounded to the picosecond.
  Picos cycle() const { return period_of(system_hz()); }
  // Duration of `cycles` system clocks, rounded once (exact over long
  // counts, unlike cycles * cycle()); saturates at kNever.
  Picos picos_for(std::uint64_t cycles) const { return picos_for(cycles, system_hz()); }
  static Picos picos_for(std::uint64_t cycles, std::uint64_t hz);
  // Whole clock cycles at `hz` that fit in `span`.
  static std::uint64_t cycles_in(Picos span, std::uint64_t hz);

  // Called after a PLPRCR store changed the system clock, with the time of
  // the store and the frequency before it.
  using ChangeHandler = std::function<void(Picos now, std::uint64_t old_hz)>;
  void set_change_handler(ChangeHandler handler) { on_change_ = std::move(handler); }

  const State& state() const { return s_; }
  void restore(const State& state) {
    s_ = state;
    system_hz_ = hz_of(s_.plprcr);
  }

 private:
  static std::uint32_t mf_of(std::uint32_t plprcr) { return plprcr >> 20; }
  std::uint64_t hz_of(std::uint32_t plprcr) const { return osc_hz_ * (mf_of(plprcr) + 1ULL); }

  std::uint64_t osc_hz_;
  State s_{};
  std::uint64_t system_hz_ = 0;  // of s_.plprcr
  ChangeHandler on_change_;
};

}  // namespace mpc555
