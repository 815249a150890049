#include "cpu/unicorn/exception_names.hpp"

#include "cpu/ppc_decode.hpp"

namespace mpc555 {

namespace {

// QEMU's numbers (target/ppc/cpu.h, POWERPC_EXCP_*) for the exceptions a
// 603e in real mode raises. An illegal opcode comes as the hypervisor's
// emulation assist, which QEMU turns into a program check only on cores
// that lack it; the MPC5xx core takes it as its software emulation.
struct Numbered {
  unsigned number;
  Exception kind;
};
constexpr Numbered kNumbers[] = {
    {2, Exception::DataError},     {3, Exception::FetchError},    {5, Exception::Alignment},
    {6, Exception::Program},       {7, Exception::FpUnavailable}, {8, Exception::SystemCall},
    {68, Exception::Trace},        {96, Exception::Unimplemented},
};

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
  for (const Numbered& n : kNumbers) {
    if (n.number == number) e.kind = n.kind;
  }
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
