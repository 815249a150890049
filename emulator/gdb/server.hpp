#pragma once
// GDB remote-serial-protocol server in front of a Machine: what lets
// gdb-multiarch attach to a running image as it would to a debug probe.
#include <cstdint>
#include <functional>
#include <string>

#include "cpu/machine.hpp"

namespace mpc555 {
namespace gdb {

struct ServerOptions {
  std::uint16_t port = 0;       // TCP port on 127.0.0.1 only; 0 picks a free one
  bool quit_on_detach = false;  // after D/k or a dropped connection: end the run (true) or keep running
  // Written once the socket listens: "gdb: listening on 127.0.0.1:PORT".
  // When empty, the line goes to stderr.
  std::function<void(const std::string&)> announce;
  // Connection events ("gdb: debugger attached", ...) and the reason the
  // port could not be opened; that one goes to stderr when this is empty.
  std::function<void(const std::string&)> log;
  // Bounds of the whole run under the debugger (--max-time, --max-instructions);
  // max_instructions counts from the call of serve().
  RunLimits limits;
  // The stop that ended the run, for the command's summary line or fault
  // message; not called when the run ends by a detach with quit_on_detach.
  std::function<void(const StopInfo&)> finished;
  // Called on the machine's thread between run slices and whenever the
  // machine halts: the console moves its bytes here, since its idle
  // handler only runs while the firmware waits.
  std::function<void()> pump;
  // Readable once the run must end (the read end of a signal handler's
  // self-pipe, say): serve() then drops the debugger and returns 0, from
  // any state, including halted waiting for packets. -1: none.
  int quit_fd = -1;
  // The user's terminal, whose quit key ends the run (-1: none). Whenever
  // it becomes readable, pump() runs at once, in every state: halted,
  // waiting for a debugger, or running; then quit_requested() is asked.
  int input_fd = -1;
  // True once the user asked the console to end the run (its quit key).
  // Checked after every pump(); the run then ends as by quit_fd.
  std::function<bool()> quit_requested;
  // Called before each run slice with the virtual time it ends at, so that
  // a console which blocks while the firmware idles waits until then in
  // real time: idle virtual time follows real time, attached or detached.
  std::function<void(Picos)> slice_end;
};

// Memory as the debugger sees it: flash and SRAM bytes as they are; the
// register space through the same register models as the firmware's own
// accesses, but read with their side-effect-free peek. So `x` of SCxSR
// does not arm the status-then-data clearing of TDRE/RDRF, and `x` of
// SCxDR does not take the received byte, where a BDM read on the chip (a
// real load) would: looking must not change what the firmware sees next.
// Writes are the chip's own: one whole register at its width through the
// model, with its effects (a write of SCxDR sends the byte).
//
// While the machine runs, an idle handler that blocks (the console) must
// also wait on Machine::wake_fd(), so that Ctrl-C halts a firmware waiting
// for input. Without any idle handler, such a wait ends the run (Machine).
//
// Replies go out through a bounded queue: a debugger that stops reading
// them (while sending requests) is dropped with one line on the log, and
// the stub never blocks on its socket, so quits are served in every state.
// A gdb `kill` ends the run (finished() gets a Quit naming it).
//
// Listens, halts the machine at its current pc until a debugger attaches,
// and serves one connection at a time. Returns the process exit code of the
// run (as StopInfo::exit_code), or 2 when the port cannot be opened.
int serve(Machine& machine, const ServerOptions& options);

}  // namespace gdb
}  // namespace mpc555
