#pragma once
// The exceptions an instruction can raise, by the names the MPC5xx core
// gives them, as the CPU core reports them to the machine.
#include <cstdint>

namespace mpc555 {

enum class Exception : std::uint8_t {
  Program,        // with its cause
  SystemCall,     // sc
  FpUnavailable,  // a floating-point instruction with MSR[FP] clear
  Alignment,
  Trace,          // single step (MSR[SE]) or branch trace (MSR[BE])
  DataError,      // a data access the memory system refused
  FetchError,     // an instruction fetch the memory system refused
  Unimplemented,  // an illegal or unimplemented instruction (software emulation)
  Other,          // one the core raises that has no name here
};

enum class ProgramCause : std::uint8_t {
  None,  // not a program exception
  Trap,  // tw or twi whose condition held
  Illegal,
  Privileged,     // a supervisor instruction with MSR[PR] set
  FloatingPoint,  // an enabled floating-point exception
};

struct RaisedException {
  Exception kind = Exception::Other;
  ProgramCause cause = ProgramCause::None;
  std::uint32_t pc = 0;    // the instruction that raised it
  std::uint32_t srr0 = 0;  // where the core resumes after it: pc, or the next instruction (sc, trace)
  std::uint32_t word = 0;  // the instruction word at pc
  unsigned number = 0;     // for Exception::Other only: the core's own number, for the message
};

}  // namespace mpc555
