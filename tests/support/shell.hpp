#pragma once
// A shell command's standard output, for the tests that drive the
// engineers' own tools (gdb-multiarch, sigrok-cli, scripts/install-deps).
#include <string>

namespace mpc555::support {

struct CommandOutput {
  bool started = false;  // false: the shell could not be started
  int status = -1;       // as wait() reports it (WIFEXITED, WEXITSTATUS)
  std::string text;      // all the command wrote to its standard output
};

// Runs `command` under /bin/sh and reads its output to the end; bound it in
// time with timeout(1) in the command itself.
CommandOutput command_output(const std::string& command);

}  // namespace mpc555::support
