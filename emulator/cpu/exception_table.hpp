#pragma once
// The MPC5xx core's exceptions as the board delivers them: each vector's
// offset in the table, what SRR0 holds on entry, the cause bits it leaves
// in SRR1 and whether MSR[EE] masks it, and what entry does to SRR1 and
// the MSR. Every part that enters or names an exception asks here.
#include <cstddef>
#include <cstdint>

namespace mpc555 {

enum class Vector : std::uint8_t {
  SystemReset,
  MachineCheck,
  External,
  Alignment,
  Program,
  FpUnavailable,
  Decrementer,
  SystemCall,
  Trace,
  SoftwareEmulation,
};

// What SRR0 holds on entry.
enum class Resume : std::uint8_t {
  None,         // system reset: nothing to return to
  Instruction,  // the instruction that raised it, which has not completed
  Next,         // the instruction after the one it followed
};

struct VectorFacts {
  Vector vector;
  std::uint32_t offset;  // from the table's base
  Resume srr0;
  bool maskable;  // waits while MSR[EE] is clear
  const char* name;
};

// In Vector order. SRR0 of an alignment exception is the instruction, DAR
// its address and DSISR its fields; machine check covers a bus error or
// width fault on a load, store or fetch.
inline constexpr VectorFacts kVectors[] = {
    {Vector::SystemReset, 0x0100, Resume::None, false, "system reset"},
    {Vector::MachineCheck, 0x0200, Resume::Instruction, false, "machine check"},
    {Vector::External, 0x0500, Resume::Next, true, "external interrupt"},
    {Vector::Alignment, 0x0600, Resume::Instruction, false, "alignment"},
    {Vector::Program, 0x0700, Resume::Instruction, false, "program"},
    {Vector::FpUnavailable, 0x0800, Resume::Instruction, false, "floating-point unavailable"},
    {Vector::Decrementer, 0x0900, Resume::Next, true, "decrementer"},
    {Vector::SystemCall, 0x0C00, Resume::Next, false, "system call"},
    // Best understanding: the MPC5xx takes trace after the instruction
    // (MSR[SE]) or branch (MSR[BE]) completed, so SRR0 names the next one.
    {Vector::Trace, 0x0D00, Resume::Next, false, "trace"},
    // On this core an illegal or unimplemented instruction comes here, not
    // to the program exception.
    {Vector::SoftwareEmulation, 0x1000, Resume::Instruction, false, "software emulation"},
};

constexpr const VectorFacts& facts(Vector v) { return kVectors[static_cast<std::size_t>(v)]; }

// Where the vectors lie without a gInterruptVectorTable: MSR[IP] picks.
inline constexpr std::uint32_t kHighVectorPrefix = 0xFFF00000;

// MSR bits of the MPC5xx core (PowerPC numbering in the comments).
namespace msr {
inline constexpr std::uint32_t kEe = 0x8000;   // 16: external and decrementer interrupts
inline constexpr std::uint32_t kPr = 0x4000;   // 17: problem (user) state
inline constexpr std::uint32_t kFp = 0x2000;   // 18: floating point available
inline constexpr std::uint32_t kMe = 0x1000;   // 19: machine check enable
inline constexpr std::uint32_t kFe0 = 0x0800;  // 20
inline constexpr std::uint32_t kSe = 0x0400;   // 21: single-step trace
inline constexpr std::uint32_t kBe = 0x0200;   // 22: branch trace
inline constexpr std::uint32_t kFe1 = 0x0100;  // 23
inline constexpr std::uint32_t kIp = 0x0040;   // 25: vectors at kHighVectorPrefix
inline constexpr std::uint32_t kRi = 0x0002;   // 30: the exception is recoverable
}  // namespace msr

// Cause bits of a program exception, in SRR1 bits 0-15.
namespace srr1 {
inline constexpr std::uint32_t kFloatingPoint = 0x00100000;  // bit 11: an enabled floating-point exception
inline constexpr std::uint32_t kPrivileged = 0x00040000;     // bit 13
inline constexpr std::uint32_t kTrap = 0x00020000;           // bit 14
inline constexpr std::uint32_t kCauseBits = 0xFFFF0000;
}  // namespace srr1

// SRR1 on entry: the cause bits above MSR bits 16-31.
constexpr std::uint32_t entry_srr1(std::uint32_t msr_before, std::uint32_t cause) {
  return (cause & srr1::kCauseBits) | (msr_before & ~srr1::kCauseBits);
}

// The MSR on entry keeps IP and ME (a machine check clears ME too) and
// clears EE, PR, FP, FE0, FE1, SE, BE and RI.
constexpr std::uint32_t entry_msr(std::uint32_t msr_before, Vector v) {
  constexpr std::uint32_t kCleared =
      msr::kEe | msr::kPr | msr::kFp | msr::kFe0 | msr::kFe1 | msr::kSe | msr::kBe | msr::kRi;
  std::uint32_t m = msr_before & ~kCleared;
  if (v == Vector::MachineCheck) m &= ~msr::kMe;
  return m;
}

}  // namespace mpc555
