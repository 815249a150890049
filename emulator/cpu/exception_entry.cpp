#include "cpu/exception_entry.hpp"

#include <algorithm>

#include "cpu/ppc_decode.hpp"
#include "util/hex.hpp"

namespace mpc555 {

namespace {
std::uint32_t memory_word(const void* memory, std::uint32_t addr) {
  return static_cast<const Memory*>(memory)->word(addr);
}
void mirror_spr(void* engine, unsigned spr, std::uint32_t value) {
  static_cast<Engine*>(engine)->set_exception_spr(spr, value);
}
std::uint32_t read_back_spr(const void* engine, unsigned spr) {
  return static_cast<const Engine*>(engine)->exception_spr(spr);
}
}  // namespace

std::optional<Delivery> delivery_of(const RaisedException& e) {
  switch (e.kind) {
    case Exception::Program:
      switch (e.cause) {
        case ProgramCause::Trap: return Delivery{Vector::Program, srr1::kTrap};
        case ProgramCause::Privileged: return Delivery{Vector::Program, srr1::kPrivileged};
        case ProgramCause::FloatingPoint: return Delivery{Vector::Program, srr1::kFloatingPoint};
        case ProgramCause::Illegal:
        case ProgramCause::None: return Delivery{Vector::SoftwareEmulation};
      }
      return std::nullopt;
    case Exception::SystemCall: return Delivery{Vector::SystemCall};
    case Exception::FpUnavailable: return Delivery{Vector::FpUnavailable};
    case Exception::Alignment: return Delivery{Vector::Alignment};
    case Exception::Trace: return Delivery{Vector::Trace};
    case Exception::DataError:
    case Exception::FetchError: return Delivery{Vector::MachineCheck};
    case Exception::Unimplemented: return Delivery{Vector::SoftwareEmulation};
    case Exception::Other: return std::nullopt;
  }
  return std::nullopt;
}

std::uint32_t alignment_dsisr(std::uint32_t word) {
  const bool x_form = word >> 26 == 31;
  std::uint32_t d = 0;
  if (x_form) {
    d |= ((word >> 1) & 0x3) << 15;  // instruction bits 29-30 to DSISR 15-16
    d |= ((word >> 6) & 0x1) << 14;  // bit 25 to 17
    d |= ((word >> 7) & 0xF) << 10;  // bits 21-24 to 18-21
  } else {
    d |= ((word >> 26) & 0x1) << 14;  // bit 5 to 17
    d |= ((word >> 27) & 0xF) << 10;  // bits 1-4 to 18-21
  }
  d |= ((word >> 21) & 0x1F) << 5;  // rD/rS to 22-26
  d |= (word >> 16) & 0x1F;         // rA to 27-31
  return d;
}

ExceptionEntry::ExceptionEntry(Engine& engine, const Memory& memory, SprUnit& sprs, Stops& stops, IdleSkipper& idle,
                               const Image& image, const VirtualClock& clock, const NoticeHandler& notes)
    : engine_(engine),
      memory_(memory),
      sprs_(sprs),
      stops_(stops),
      idle_(idle),
      image_(image),
      clock_(clock),
      notes_(notes) {
  if (auto table = image.find("gInterruptVectorTable")) table_ = table->addr;
  engine_.read_words_with(&memory_word, &memory_);
  // The library's own mfspr then reads what entry and the debugger set.
  if (engine_.keeps_exception_sprs()) sprs_.mirror_to(&mirror_spr, &read_back_spr, &engine_);
  for (const VectorFacts& f : kVectors) {
    for (std::uint32_t m : {0u, msr::kIp}) {
      Slot& s = slots_[static_cast<std::size_t>(f.vector)][m ? 1 : 0];
      s.addr = slot(f.vector, m);
      s.mapped = memory_.host(s.addr, 4) != nullptr;
      s.loaded = s.mapped && loaded(s.addr);
    }
  }
}

void ExceptionEntry::power_on() {
  for (auto& both : slots_) {
    for (Slot& s : both) s.at_reset = memory_.word(s.addr);
  }
}

std::uint32_t ExceptionEntry::slot(Vector v, std::uint32_t m) const {
  const std::uint32_t base = table_ ? *table_ : (m & msr::kIp) ? kHighVectorPrefix : 0;
  return base + facts(v).offset;
}

bool ExceptionEntry::loaded(std::uint32_t addr) const {
  return std::ranges::any_of(image_.segments(), [addr](const Segment& s) {
    return addr - s.addr < s.bytes.size() && s.bytes.size() - (addr - s.addr) >= 4;
  });
}

std::optional<std::uint32_t> ExceptionEntry::served_vector(Vector v) const {
  return served_at(v, engine_.reg(Reg::Msr));
}

std::uint32_t ExceptionEntry::vector_address(Vector v) const { return slot(v, engine_.reg(Reg::Msr)); }

std::optional<std::uint32_t> ExceptionEntry::served_at(Vector v, std::uint32_t msr) const {
  const Slot& s = slot_of(v, msr);
  if (!s.mapped) return std::nullopt;
  // Written since reset: the slot's word is no longer what reset left
  // (only a write of that same word goes unseen).
  if (s.loaded || memory_.word(s.addr) != s.at_reset) return s.addr;
  return std::nullopt;
}

bool ExceptionEntry::enter(Vector v, std::uint32_t srr0, std::uint32_t cause) {
  const std::uint32_t m = engine_.reg(Reg::Msr);
  const std::optional<std::uint32_t> at = served_at(v, m);
  if (!at) return false;
  sprs_.enter(srr0, entry_srr1(m, cause));
  if (notes_ || catching_) {
    const char* why = cause == srr1::kTrap ? " (trap)"
                      : cause == srr1::kPrivileged ? " (privileged)"
                      : cause == srr1::kFloatingPoint ? " (floating point)"
                                                      : "";
    std::string text = std::string("exception: ") + facts(v).name + why + ", SRR0 " + hex32(srr0) + ", vector " +
                       hex32(*at) + ", SRR1 " + hex32(entry_srr1(m, cause));
    if (notes_) notes_(clock_.now(), text);
    if (catching_) {
      caught_.emplace(StopReason::Caught, *at, 0, std::move(text));
      caught_->vector = v;
      caught_->cause = cause;
    }
  }
  // The library's MSR write costs as much as the rest of the entry.
  if (const std::uint32_t to = entry_msr(m, v); to != m) engine_.set_reg(Reg::Msr, to);
  idle_.taint();
  engine_.set_reg(Reg::Pc, *at);  // after a halt: it takes effect when the start ends
  return true;
}

bool ExceptionEntry::deliver(Vector v, std::uint32_t srr0, std::uint32_t cause, Continue how) {
  // A debugger's catch halts at every entry, as a fault's does.
  if (how == Continue::Restart || catching_) {
    if (!served_vector(v)) return false;
    stops_.halt(Halt::Exception);
  }
  return enter(v, srr0, cause);
}

bool ExceptionEntry::take(Vector v) { return enter(v, engine_.reg(Reg::Pc), 0); }

bool ExceptionEntry::deliver_alignment(std::uint32_t pc, std::uint32_t word) {
  if (!served_vector(Vector::Alignment)) return false;
  std::uint32_t ea = 0;
  if (const auto op = ppc::decode_mem(word)) {
    // Registers are as before the instruction: it did not complete.
    ea = (op->ra ? engine_.gpr(op->ra) : 0) +
         (op->indexed ? engine_.gpr(op->rb) : static_cast<std::uint32_t>(op->disp));
  }
  sprs_.set_data_fault(ea, alignment_dsisr(word));
  return deliver(Vector::Alignment, pc);
}

bool ExceptionEntry::deliver_data_error(std::uint32_t pc, std::uint32_t addr) {
  if (!served_vector(Vector::MachineCheck)) return false;
  const std::uint32_t word = memory_.word(pc);
  before_fault_.clear();
  const std::uint32_t writes = ppc::gpr_writes(word);
  for (unsigned r = 0; r < 32; ++r) {
    if (writes & (1u << r)) before_fault_.push_back(Kept{r, engine_.gpr(r)});
  }
  sprs_.set_data_fault(addr, alignment_dsisr(word));
  return deliver(Vector::MachineCheck, pc, 0, Continue::Restart);
}

void ExceptionEntry::settle() {
  for (const Kept& k : before_fault_) engine_.set_gpr(k.gpr, k.value);
  before_fault_.clear();
}

void ExceptionEntry::set_catching(bool on) {
  catching_ = on;
  caught_.reset();
}

void ExceptionEntry::reset_taken(std::uint32_t pc) {
  if (!catching_) return;
  caught_.emplace(StopReason::Caught, pc, 0, std::string("exception: ") + facts(Vector::SystemReset).name + ", vector " +
                                                  hex32(pc));
  caught_->vector = Vector::SystemReset;
}

std::uint32_t ExceptionEntry::return_from_interrupt() {
  const SprUnit::Saved s = sprs_.saved();
  if (notes_) notes_(clock_.now(), "rfi: to " + hex32(s.srr0) + ", MSR " + hex32(s.srr1 & ~kForeignMsrBits));
  if ((s.srr1 & ~kForeignMsrBits) != engine_.reg(Reg::Msr)) engine_.set_reg(Reg::Msr, s.srr1);
  engine_.set_reg(Reg::Pc, s.srr0);
  idle_.taint();
  return s.srr0;
}

}  // namespace mpc555
