// Machine: the parts in cpu/core.hpp behind the contract in machine.hpp.
#include "cpu/machine.hpp"

#include <stdexcept>

#include "cpu/byte_order.hpp"
#include "cpu/core.hpp"
#include "cpu/memory_map.hpp"
#include "util/hex.hpp"

namespace mpc555 {

int StopInfo::exit_code() const {
  switch (reason) {
    case StopReason::BusFault:
    case StopReason::WidthFault: return 3;
    case StopReason::WatchdogTimeout: return 4;
    case StopReason::CpuException: return 5;
    case StopReason::Refused: return 2;
    default: return 0;
  }
}

Machine::Machine(std::shared_ptr<const Image> image, MachineConfig config)
    : impl_(std::make_unique<Impl>(*this, std::move(image), config)) {}

Machine::~Machine() = default;

void Machine::reset() {
  if (impl_->running) throw std::logic_error("machine: reset() called while the machine runs");
  impl_->power_on();
}

StopInfo Machine::run(const RunLimits& limits) { return impl_->run(limits, std::nullopt); }

StopInfo Machine::run_until(std::uint32_t pc, const RunLimits& limits) { return impl_->run(limits, pc); }

StopInfo Machine::step() {
  StopInfo stop = impl_->run(RunLimits{std::nullopt, 1}, std::nullopt);
  if (stop.reason == StopReason::InstructionLimit) {
    stop.reason = StopReason::Step;
    stop.message.clear();
  }
  return stop;
}

void Machine::request_stop() { impl_->stops.request(); }

int Machine::wake_fd() const { return impl_->stops.wake_fd(); }

void Machine::add_breakpoint(std::uint32_t pc) { impl_->debug.add_breakpoint(pc); }
void Machine::remove_breakpoint(std::uint32_t pc) { impl_->debug.remove_breakpoint(pc); }
void Machine::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  impl_->debug.add_watchpoint(addr, len, kind);
}
void Machine::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  impl_->debug.remove_watchpoint(addr, len, kind);
}
void Machine::set_catch_exceptions(bool on) { impl_->exceptions.set_catching(on); }

std::uint32_t Machine::gpr(unsigned n) const {
  if (n > 31) throw std::out_of_range("no general register r" + std::to_string(n));
  return impl_->engine.gpr(n);
}
namespace {
// The core's state belongs to the guest while it runs: the idle proof
// takes a repeated pass to leave it as the pass before did.
void refuse_while_running(bool running, const char* what) {
  if (running) throw std::logic_error(std::string("machine: ") + what + " called while the machine runs");
}
}  // namespace

void Machine::set_gpr(unsigned n, std::uint32_t value) {
  refuse_while_running(impl_->running, "set_gpr()");
  if (n > 31) throw std::out_of_range("no general register r" + std::to_string(n));
  impl_->engine.set_gpr(n, value);
}
std::uint32_t Machine::pc() const { return impl_->engine.reg(Reg::Pc); }
void Machine::set_pc(std::uint32_t value) {
  refuse_while_running(impl_->running, "set_pc()");
  impl_->engine.set_reg(Reg::Pc, value);
}
std::uint32_t Machine::lr() const { return impl_->engine.reg(Reg::Lr); }
void Machine::set_lr(std::uint32_t value) {
  refuse_while_running(impl_->running, "set_lr()");
  impl_->engine.set_reg(Reg::Lr, value);
}
std::uint32_t Machine::ctr() const { return impl_->engine.reg(Reg::Ctr); }
void Machine::set_ctr(std::uint32_t value) {
  refuse_while_running(impl_->running, "set_ctr()");
  impl_->engine.set_reg(Reg::Ctr, value);
}
std::uint32_t Machine::cr() const { return impl_->engine.reg(Reg::Cr); }
void Machine::set_cr(std::uint32_t value) {
  refuse_while_running(impl_->running, "set_cr()");
  impl_->engine.set_reg(Reg::Cr, value);
}
std::uint32_t Machine::xer() const { return impl_->engine.reg(Reg::Xer); }
void Machine::set_xer(std::uint32_t value) {
  refuse_while_running(impl_->running, "set_xer()");
  impl_->engine.set_reg(Reg::Xer, value);
}
std::uint32_t Machine::msr() const { return impl_->engine.reg(Reg::Msr); }
void Machine::set_msr(std::uint32_t value) {
  refuse_while_running(impl_->running, "set_msr()");
  impl_->engine.set_reg(Reg::Msr, value);
}

namespace {
void check_kept_spr(unsigned n) {
  if (!SprUnit::debugger_visible(n)) throw std::out_of_range("SPR " + std::to_string(n) + " is not kept by the machine");
}
}  // namespace

std::uint32_t Machine::spr(unsigned n) const {
  check_kept_spr(n);
  return impl_->sprs.read(n, impl_->clock.now());
}
void Machine::set_spr(unsigned n, std::uint32_t value) {
  refuse_while_running(impl_->running, "set_spr()");
  check_kept_spr(n);
  impl_->sprs.poke(n, value, impl_->clock.now());
}

bool Machine::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (map::in_memory(a)) {
      out[i] = *impl_->memory.host(a, 1);
      continue;
    }
    // Register space: the byte of whichever register holds it.
    bool found = false;
    for (unsigned w : {2u, 4u, 1u}) {
      std::uint32_t v;
      const std::uint32_t base = a & ~(w - 1);
      if (impl_->board.bus().peek(base, w, v) == Access::Ok) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * (w - 1 - (a - base))));
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool Machine::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
  if (in.empty()) return true;
  if (impl_->running) return false;
  const std::uint32_t last = addr + static_cast<std::uint32_t>(in.size() - 1);
  if (last < addr) return false;
  if (impl_->memory.write(addr, in)) return true;
  // One whole register, as the chip's debug port would write it.
  const unsigned w = static_cast<unsigned>(in.size());
  std::uint32_t v;
  if ((w != 1 && w != 2 && w != 4) || impl_->board.bus().peek(addr, w, v) != Access::Ok) return false;
  v = static_cast<std::uint32_t>(load_be(in.data(), w));
  return impl_->board.bus().write(addr, w, v, impl_->clock.now(), pc()) == Access::Ok;
}

namespace {
template <unsigned N>
std::uint64_t read_be(const Machine& m, std::uint32_t addr) {
  std::uint8_t b[N];
  if (!m.read_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not mapped");
  return load_be(b, N);
}
template <unsigned N>
void write_be(Machine& m, std::uint32_t addr, std::uint64_t value) {
  std::uint8_t b[N];
  store_be(b, N, value);
  if (!m.write_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not writable");
}
}  // namespace

std::uint8_t Machine::read8(std::uint32_t addr) const { return static_cast<std::uint8_t>(read_be<1>(*this, addr)); }
std::uint16_t Machine::read16(std::uint32_t addr) const { return static_cast<std::uint16_t>(read_be<2>(*this, addr)); }
std::uint32_t Machine::read32(std::uint32_t addr) const { return static_cast<std::uint32_t>(read_be<4>(*this, addr)); }
void Machine::write8(std::uint32_t addr, std::uint8_t value) { write_be<1>(*this, addr, value); }
void Machine::write16(std::uint32_t addr, std::uint16_t value) { write_be<2>(*this, addr, value); }
void Machine::write32(std::uint32_t addr, std::uint32_t value) { write_be<4>(*this, addr, value); }

const Image& Machine::image() const { return *impl_->image; }

std::uint32_t Machine::addr_of(std::string_view symbol) const {
  auto s = impl_->image->find(symbol);
  if (!s) throw std::out_of_range("no symbol '" + std::string(symbol) + "' in " + impl_->image->path());
  return s->addr;
}

CallResult Machine::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                         std::uint64_t budget) {
  return impl_->caller.call(*this, function, args, budget);
}

std::shared_ptr<const Machine::Snapshot> Machine::snapshot() const { return impl_->save(); }

void Machine::restore(const Snapshot& snapshot) { impl_->restore(snapshot); }

void Machine::queue_rx(unsigned channel, std::span<const std::uint8_t> bytes) {
  impl_->board.sci(channel).queue_rx(bytes, impl_->clock.now());
}

std::size_t Machine::rx_queued(unsigned channel) const { return impl_->board.sci(channel).rx_queued(); }

std::vector<std::uint8_t> Machine::take_tx(unsigned channel) {
  Sci& sci = impl_->board.sci(channel);
  sci.advance(impl_->clock.now());
  return sci.take_tx();
}

bool Machine::tx_idle(unsigned channel) const {
  Sci& sci = impl_->board.sci(channel);
  sci.advance(impl_->clock.now());
  return sci.tx_idle();
}

void Machine::set_rx_paced(unsigned channel, bool paced) { impl_->board.sci(channel).set_rx_paced(paced); }

SciLine Machine::sci_line(unsigned channel) const {
  const Sci& sci = impl_->board.sci(channel);
  const Sci::State& s = sci.state();
  SciLine line{sci.rx_queued(), s.rx.busy, s.rdrf, {}, {}};
  if (s.tx.busy) line.tx_on_line = s.tx.byte;
  if (s.tdr_full) line.tx_waiting = s.tdr;
  return line;
}

void Machine::set_idle_handler(IdleHandler handler, IdleMode mode) { impl_->idle.set_handler(std::move(handler), mode); }

void Machine::set_ram_write_hook(RamWriteHook hook) {
  if (impl_->running) throw std::logic_error("machine: set_ram_write_hook() called while the machine runs");
  impl_->debug.set_ram_write_hook(std::move(hook));
}

void Machine::set_skip_observer(SkipObserver observer) { impl_->idle.set_observer(std::move(observer)); }

std::uint64_t Machine::skipped_passes() const { return impl_->idle.skipped(); }
std::uint64_t Machine::handed_over_passes() const { return impl_->loops.handed_over(); }
std::uint64_t Machine::translation_flushes() const { return impl_->code.flushes(); }

void Machine::set_notice_handler(NoticeHandler handler) { impl_->notice_handler = std::move(handler); }

Picos Machine::now() const { return impl_->clock.now(); }

std::uint64_t Machine::instructions() const { return impl_->clock.current(); }

bool Machine::skips_idle() const { return impl_->config.skip_idle; }

std::uint64_t Machine::system_hz() const { return impl_->board.clock().system_hz(); }

Bus& Machine::bus() { return impl_->board.bus(); }

Board& Machine::board() { return impl_->board; }

}  // namespace mpc555
