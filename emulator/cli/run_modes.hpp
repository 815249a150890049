#pragma once
// The two ways a run goes: free, with the console as the only host side,
// or under the debugger stub. Both return the process's exit code.
#include "cli/ending.hpp"
#include "cli/settings.hpp"
#include "console/console.hpp"
#include "cpu/machine.hpp"

namespace mpc555::cli {

int run_free(Machine& machine, Console& console, Ending& ending, const RunLimits& limits);

// `quit_fd`: readable once the run must end (a signal). `terminal`: SCI1
// is on this terminal, whose quit key ends the run in every state.
int run_under_debugger(Machine& machine, Console& console, Ending& ending, const Notes& notes,
                       const Settings& settings, int quit_fd, bool terminal);

}  // namespace mpc555::cli
