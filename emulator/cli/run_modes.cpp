#include "cli/run_modes.hpp"

#include <unistd.h>

#include <optional>

#include "cli/signals.hpp"
#include "console/run_slices.hpp"
#include "gdb/server.hpp"

namespace mpc555::cli {

int run_free(Machine& machine, Console& console, Ending& ending, const RunLimits& limits) {
  const RunSlices slices(machine, limits);
  for (;;) {
    StopInfo stop{StopReason::TimeLimit, machine.pc(), 0, {}};
    if (const auto slice = slices.next(stop)) {
      console.set_slice_end(*slice->max_time);
      stop = machine.run(*slice);
    }
    console.pump(false);
    if (const int error = console.output_error()) return ending.output_failed(error);
    if (console.quit_requested() || QuitSignals::signalled()) return ending.quit();
    if (slices.slice_ended(stop) || stop.reason == StopReason::Interrupted) continue;
    console.finished();  // the last bytes out
    return ending.stopped(stop);
  }
}

int run_under_debugger(Machine& machine, Console& console, Ending& ending, const Notes& notes,
                       const Settings& settings, int quit_fd, bool terminal) {
  gdb::ServerOptions server;
  server.port = *settings.gdb_port;
  server.quit_on_detach = settings.quit_on_detach;
  server.limits = settings.limits;
  server.announce = [&notes](const std::string& line) { notes.line(line); };
  server.log = server.announce;
  std::optional<StopInfo> last;
  server.finished = [&](const StopInfo& stop) { last = stop; };
  server.pump = [&] { console.pump(); };
  server.quit_fd = quit_fd;
  if (terminal) server.input_fd = STDIN_FILENO;  // Ctrl-] quits in every state
  server.quit_requested = [&console] { return console.quit_requested(); };
  server.slice_end = [&console](Picos end) { console.set_slice_end(end); };
  console.set_hold_when_input_ends(true);  // the debugger ends the session, not empty input
  const int rc = gdb::serve(machine, server);
  if (!last) return ending.detached(rc);  // --gdb-detach quit
  console.pump();
  if (last->reason == StopReason::Quit && !last->message.empty()) return ending.ended_by_debugger(last->message);
  return ending.stopped(*last);
}

}  // namespace mpc555::cli
