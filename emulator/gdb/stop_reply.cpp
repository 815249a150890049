// Stop replies: the signal gdb is told for each way the board stops, the
// registers sent with it, and the console line before it.
#include <string>

#include "gdb/packet.hpp"
#include "gdb/replies.hpp"
#include "gdb/session.hpp"

namespace mpc555::gdb {

namespace {

// GDB's own signal numbers (target independent), as stop replies carry them.
// Each is one gdb stops on by default: SIGALRM or SIGIO it would pass
// back on `continue` without a word, and the board would stop again at once.
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigFpe = 8;
constexpr int kSigBus = 10;
constexpr int kSigXcpu = 24;

// The signal of an exception, by where it goes. A machine check is SIGBUS
// whatever refused the access (a bus error, a width fault, a fetch from
// nothing, a checkstop), and so is alignment: without an MMU nothing on
// this chip is a segmentation fault. The exceptions a program takes on
// purpose, and interrupts, are gdb's plain stop, SIGTRAP.
int exception_signal(Vector v, std::uint32_t cause) {
  switch (v) {
    case Vector::MachineCheck:
    case Vector::Alignment: return kSigBus;
    case Vector::Program:
      if (cause == srr1::kTrap) return kSigTrap;
      if (cause == srr1::kFloatingPoint) return kSigFpe;
      return kSigIll;  // privileged
    case Vector::FpUnavailable:
    case Vector::SoftwareEmulation: return kSigIll;
    case Vector::SystemReset:
    case Vector::External:
    case Vector::Decrementer:
    case Vector::SystemCall:
    case Vector::Trace: return kSigTrap;
  }
  return kSigTrap;
}

}  // namespace

std::string Session::halted() const { return "T" + hex2(kSigTrap) + expedited(); }

std::string Session::expedited() const {
  // pc, r1 (stack) and lr spare GDB a 'g' round trip for the usual frame.
  std::string out;
  for (const unsigned n : {regnum::kPc, 1u, regnum::kLr}) {
    out += hex2(static_cast<int>(n)) + ":";
    append_hex32(out, *reg(n));
    out += ";";
  }
  return out;
}

bool Session::ends_run(const StopInfo& stop) {
  switch (stop.reason) {
    case StopReason::TimeLimit:
    case StopReason::InstructionLimit:
    case StopReason::Quit: return true;
    default: return false;
  }
}

std::vector<std::string> Session::stop_packets(const StopInfo& stop) {
  std::vector<std::string> packets;
  // Faults, caught entries and the end of the run are worth a line on
  // GDB's console; GDB words breakpoint, watchpoint and interrupt stops itself.
  if (!stop.message.empty() && (stop.exit_code() != 0 || ends_run(stop) || stop.reason == StopReason::Caught)) {
    packets.push_back("O" + to_hex(stop.message + "\n"));
  }
  if (ends_run(stop)) {
    last_stop_ = "W" + hex2(stop.exit_code());
    packets.push_back(last_stop_);
    return packets;
  }
  int signal = kSigTrap;
  std::string reason;
  switch (stop.reason) {
    case StopReason::Breakpoint: {
      const bool soft = points_.contains(Point{'0', stop.pc, 4});
      reason = soft ? "swbreak:;" : "hwbreak:;";
      break;
    }
    case StopReason::Watchpoint: {
      // GDB words its report after the kind we name.
      static constexpr const char* kNames[] = {"watch", "rwatch", "awatch"};  // WatchKind order
      if (stop.watch) {
        std::string addr;
        append_hex32(addr, stop.addr);
        reason = std::string(kNames[static_cast<int>(*stop.watch)]) + ":" + addr + ";";
      }
      break;
    }
    case StopReason::Step:
    case StopReason::Returned: break;
    case StopReason::Interrupted: signal = kSigInt; break;
    case StopReason::BusFault:
    case StopReason::WidthFault: signal = kSigBus; break;
    case StopReason::WatchdogTimeout: signal = kSigXcpu; break;  // its time ran out
    case StopReason::CpuException:
    case StopReason::Caught: signal = stop.vector ? exception_signal(*stop.vector, stop.cause) : kSigIll; break;
    case StopReason::Refused: signal = kSigAbrt; break;
    default: break;
  }
  last_stop_ = "T" + hex2(signal) + reason + expedited();
  packets.push_back(last_stop_);
  if (stop.reason == StopReason::Watchpoint) {
    watch_stop_pc_ = machine_.pc();
  } else {
    watch_stop_pc_.reset();
  }
  return packets;
}

}  // namespace mpc555::gdb
