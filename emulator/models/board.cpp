#include "models/board.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "models/uimb.hpp"

namespace mpc555 {

namespace {

// Registers that the bring-up sequence writes and nothing else acts on.
// Reset values are not modeled: all read 0 until written.
const std::vector<RegisterInfo>& bring_up_registers() {
  static const std::vector<RegisterInfo> table{
      // USIU
      {0x2FC000, 4, "SIUMCR", 0},
      {0x2FC024, 4, "SGPIODT1", 0},
      {0x2FC028, 4, "SGPIODT2", 0},
      {0x2FC02C, 4, "SGPIOCR", 0},
      {0x2FC030, 4, "EMCR", 0},
      {0x2FC100, 4, "BR0", 0},
      {0x2FC104, 4, "OR0", 0},
      {0x2FC108, 4, "BR1", 0},
      {0x2FC10C, 4, "OR1", 0},
      {0x2FC110, 4, "BR2", 0},
      {0x2FC114, 4, "OR2", 0},
      {0x2FC118, 4, "BR3", 0},
      {0x2FC11C, 4, "OR3", 0},
      {0x2FC140, 4, "DMBR", 0},
      {0x2FC144, 4, "DMOR", 0},
      // IMB3 modules
      {0x300000, 2, "DPTMCR", 0},
      {0x300004, 2, "RAMBAR", 0},
      {0x305014, 2, "PORTQS", 0},
      {0x305016, 2, "PQSPAR_DDRQS", 0},  // PQSPAR in the upper byte, DDRQS in the lower
      {0x306100, 2, "MPIOSMDR", 0},
      {0x306102, 2, "MPIOSMDDR", 0},
      {0x306800, 2, "MIOS1TPCR", 0},
      {0x307F80, 4, "UMCR", 0},
      // L-bus: internal SRAM module control
      {0x380000, 2, "SRAMMCR", 0},
  };
  return table;
}

}  // namespace

Board::Board(std::uint64_t osc_hz, std::optional<std::uint32_t> sypcr_at_reset)
    : clock_(osc_hz),
      watchdog_(clock_, sypcr_at_reset.value_or(Watchdog::kSypcrReset)),
      sci1_(1, Sci::kSci1Base, clock_),
      sci2_(2, Sci::kSci2Base, clock_),
      registers_(bring_up_registers()) {
  // The bus map: one line per model window. The clock comes first so that
  // a bus-wide reset puts the clock back before anything that reads it.
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral& model;
  };
  const Window map[] = {
      {Clock::kSccr, 8, clock_},              // SCCR, PLPRCR
      {Watchdog::kSypcr, 4, watchdog_},       // SYPCR
      {Watchdog::kSwsr, 2, watchdog_},        // SWSR
      {Sci::kSci1Base, Sci::kSize, sci1_},    // SCC1R0 .. SC1DR
      {Sci::kSci2Base, Sci::kSize, sci2_},    // SCC2R0 .. SC2DR
      {InterruptController::kBase, InterruptController::kSize, interrupts_},  // SIPEND .. SIVEC
      {QsmcmLevels::kQdsciIl, 2, qsmcm_levels_},  // QDSCI_IL
  };
  for (const Window& w : map) bus_.map(w.base, w.size, w.model);
  for (const RegisterInfo& r : registers_.table()) bus_.map(r.addr, r.width, registers_);

  clock_.set_change_handler(
      [this](Picos now, std::uint64_t old_hz) { watchdog_.clock_changed(now, old_hz); });
  sci1_.set_request_handler([this] { route_interrupts(); });
  sci2_.set_request_handler([this] { route_interrupts(); });
  qsmcm_levels_.set_change_handler([this] { route_interrupts(); });
}

// Both SCI channels request on the one level of QDSCI_IL.
void Board::route_interrupts() {
  std::uint32_t imb_levels = 0;
  if (sci1_.interrupt_request() || sci2_.interrupt_request()) imb_levels |= 1u << qsmcm_levels_.sci_level();
  interrupts_.set_levels(uimb::siu_levels(imb_levels));
}

Sci& Board::sci(unsigned channel) {
  return const_cast<Sci&>(static_cast<const Board&>(*this).sci(channel));
}

const Sci& Board::sci(unsigned channel) const {
  if (channel == 1) return sci1_;
  if (channel == 2) return sci2_;
  throw std::out_of_range("no SCI channel " + std::to_string(channel) + " (1 or 2)");
}

void Board::reset(Picos now) {
  bus_.reset();
  watchdog_.reset(now);
  route_interrupts();
}

Board::State Board::save() const {
  return State{clock_.state(),     watchdog_.state(),     sci1_.state(),
               sci2_.state(),      registers_.state(),    interrupts_.state(),
               qsmcm_levels_.state()};
}

void Board::restore(const State& state) {
  clock_.restore(state.clock);
  watchdog_.restore(state.watchdog);
  sci1_.restore(state.sci1);
  sci2_.restore(state.sci2);
  registers_.restore(state.registers);
  interrupts_.restore(state.interrupts);
  qsmcm_levels_.restore(state.qsmcm_levels);
  route_interrupts();
}

}  // namespace mpc555
