#include "cpu/unicorn/exception_names.hpp"

#include "cpu/ppc_decode.hpp"

namespace mpc555 {

namespace {

// QEMU's numbers (target/ppc/cpu.h, POWERPC_EXCP_*) for the exceptions a
// 603e in real mode raises. An illegal opcode comes as the hypervisor's
// emulation assist, which QEMU turns into a program check only on cores
// that lack it; the MPC5xx core takes it as its software emulation.
Exception kind_of(unsigned number) {
  switch (number) {
    case 2: return Exception::DataError;
    case 3: return Exception::FetchError;
    case 5: return Exception::Alignment;
    case 6: return Exception::Program;
    case 7: return Exception::FpUnavailable;
    case 8: return Exception::SystemCall;
    case 68: return Exception::Trace;
    case 96: return Exception::Unimplemented;
    default: return Exception::Other;
  }
}

constexpr std::uint32_t kMsrPr = 0x00004000;  // problem state

ProgramCause cause_of(std::uint32_t word, std::uint32_t msr) {
  if (ppc::is_trap(word)) return ProgramCause::Trap;
  if (msr & kMsrPr) return ProgramCause::Privileged;
  const unsigned primary = word >> 26;
  if (primary == 59 || primary == 63) return ProgramCause::FloatingPoint;
  return ProgramCause::Illegal;
}

}  // namespace

RaisedException name_exception(unsigned number, std::uint32_t nip, std::uint32_t word, std::uint32_t msr) {
  // Unicorn steps nip past the instruction before the hook, also where
  // QEMU had set it to the instruction (every synchronous exception).
  RaisedException e;
  e.pc = nip - 4;
  e.srr0 = e.pc;
  e.word = word;
  e.number = number;
  e.kind = kind_of(number);
  switch (e.kind) {
    case Exception::Program: e.cause = cause_of(word, msr); break;
    case Exception::SystemCall: e.srr0 = e.pc + 4; break;
    // QEMU raises trace with nip at the next instruction already: the
    // instruction traced is not known, and both name the next one.
    case Exception::Trace: e.srr0 = e.pc; break;
    default: break;
  }
  return e;
}

}  // namespace mpc555
