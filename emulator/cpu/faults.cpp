#include "cpu/faults.hpp"

#include <string>

#include "cpu/memory_map.hpp"
#include "util/hex.hpp"

namespace mpc555 {

namespace {
std::string bytes_text(unsigned n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }
}  // namespace

Faults::Faults(Engine& engine, VirtualClock& clock, AccessLocator& locator, Stops& stops, Bus& bus,
               const Caller& caller, DebugPoints& debug, ExceptionEntry& exceptions)
    : engine_(engine),
      clock_(clock),
      locator_(locator),
      stops_(stops),
      bus_(bus),
      caller_(caller),
      debug_(debug),
      exceptions_(exceptions) {
  engine_.on_bad_access(member<&Faults::on_bad_access>, this);
  engine_.on_exception(member<&Faults::on_exception>, this);
}

// The run ends as before when no handler serves the slot, ME or not.
bool Faults::machine_check(std::uint32_t pc, std::uint32_t index, std::string& text,
                           std::optional<std::uint32_t> data) {
  if (!exceptions_.served_vector(Vector::MachineCheck)) return false;
  if (!(engine_.reg(Reg::Msr) & msr::kMe)) {
    text = "checkstop (MSR[ME] clear): " + text;
    return false;
  }
  clock_.cut_block(index);
  // The library ends the start at a fault the callback refused.
  if (data) return exceptions_.deliver_data_error(pc, *data);
  return exceptions_.deliver(Vector::MachineCheck, pc, 0, ExceptionEntry::Continue::Restart);
}

void Faults::access_fault(StopReason reason, bool write, std::uint32_t addr, unsigned size, const Located& at,
                          const char* how) {
  clock_.cut_block(at.index);
  std::string text = std::string(reason == StopReason::WidthFault ? "width fault: " : "bus error: ") + how +
                     (write ? "write of " : "read of ") + bytes_text(size) + " at " + hex32(addr) + " (pc " +
                     hex32(at.pc) + ")";
  if (reason == StopReason::WidthFault && !*how) {
    for (unsigned w : {1u, 2u, 4u}) {
      std::uint32_t v;
      const std::uint32_t base = addr & ~(w - 1);
      if (bus_.peek(base, w, v) == Access::Ok) {
        text += ": " + std::string(bus_.reg_name(base)) + " is a " + std::to_string(8 * w) + "-bit register";
        break;
      }
    }
  }
  if (machine_check(at.pc, at.index + 1, text, addr)) return;
  stops_.end(reason, at.pc, addr, std::move(text));
}

void Faults::data_bus_error(bool write, std::uint32_t addr, unsigned size, const char* why) {
  const Located at = locator_.locate(addr, size, write);
  bus_.record(BusEvent{clock_.time_at(clock_.at_index(at.index)), at.pc, write, addr, size, 0, "", Access::BusError});
  std::string text = std::string("bus error: ") + (write ? "write of " : "read of ") + bytes_text(size) + " at " +
                     hex32(addr) + " (pc " + hex32(at.pc) + ")" + why;
  if (machine_check(at.pc, at.index + 1, text, addr)) return;
  clock_.cut_block(at.index);
  stops_.end(StopReason::BusFault, at.pc, addr, std::move(text));
}

void Faults::fetch_bus_error(std::uint32_t pc) {
  clock_.cut_block(clock_.index_of(pc));
  std::string text = "bus error: instruction fetch at " + hex32(pc) + " (pc " + hex32(pc);
  if (pc != clock_.block_start()) text += ", reached from " + hex32(pc - 4);
  text += ")";
  if (machine_check(pc, clock_.index_of(pc), text)) return;
  stops_.end(StopReason::BusFault, pc, pc, std::move(text));
}

bool Faults::on_bad_access(BadAccess kind, std::uint32_t addr, unsigned size) {
  if (kind != BadAccess::Fetch && debug_.take_watch_fault(addr)) return false;
  if (stops_.stopping()) return false;
  if (kind == BadAccess::Fetch) {
    // Inside the block now running: code hooks found it before it ran.
    if (clock_.in_block(addr)) {
      fetch_bus_error(addr);
      return false;
    }
    if (addr == map::kCallTrap && caller_.armed()) {
      stops_.end(StopReason::Returned, addr, 0, {});
      return false;
    }
    std::string text = "bus error: instruction fetch at " + hex32(addr) + " (pc " + hex32(addr);
    if (clock_.block_insns()) text += ", reached from " + hex32(clock_.block_start() + 4 * (clock_.block_insns() - 1));
    text += ")";
    if (!machine_check(addr, clock_.block_insns(), text)) stops_.end(StopReason::BusFault, addr, addr, std::move(text));
    return false;
  }
  const bool write = kind == BadAccess::Write || kind == BadAccess::WriteProtected;
  data_bus_error(write, addr, size,
                 kind == BadAccess::WriteProtected && addr < map::kFlashSize ? ": the on-chip flash is read-only" : "");
  return false;
}

void Faults::on_exception(const RaisedException& e) {
  if (stops_.stopping()) return;
  const std::uint32_t pc = e.pc;
  const std::optional<Delivery> d = delivery_of(e);
  if (d && exceptions_.served_vector(d->vector)) {
    // Counted through the raising instruction; a trace names the one after it.
    if (clock_.in_block(pc)) clock_.cut_block(clock_.index_of(pc) + (e.kind == Exception::Trace ? 0 : 1));
    if (d->vector == Vector::Alignment) {
      exceptions_.deliver_alignment(e.srr0, e.word);
    } else {
      exceptions_.deliver(d->vector, e.srr0, d->cause);
    }
    return;
  }
  if (clock_.in_block(pc)) clock_.cut_block(clock_.index_of(pc));
  std::string what;
  switch (e.kind) {
    case Exception::SystemCall: what = "system call (sc)"; break;
    case Exception::FpUnavailable: what = "floating-point unavailable (MSR[FP] clear)"; break;
    case Exception::Unimplemented: what = "illegal instruction " + hex32(e.word); break;
    case Exception::Program:
      what = e.cause == ProgramCause::Trap ? "trap" : "program exception, instruction " + hex32(e.word);
      break;
    case Exception::Alignment: what = "alignment, instruction " + hex32(e.word); break;
    case Exception::Trace: what = "trace"; break;
    case Exception::DataError: what = "data access error, instruction " + hex32(e.word); break;
    case Exception::FetchError: what = "instruction fetch error"; break;
    case Exception::Other: what = "CPU exception " + std::to_string(e.number) + ", instruction " + hex32(e.word); break;
  }
  if (d) what += " at pc " + hex32(pc) + ", vector " + hex32(exceptions_.vector_address(d->vector)) + " empty";
  else what += " at pc " + hex32(pc);
  StopInfo& stop = stops_.end(StopReason::CpuException, pc, 0, "unserved CPU exception: " + what);
  if (d) {
    stop.vector = d->vector;
    stop.cause = d->cause;
  }
}

}  // namespace mpc555
