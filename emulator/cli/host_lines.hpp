#pragma once
// Where the serial lines meet the host: SCI1 on this terminal (raw), on
// standard input and output (a pipe or file), or on a pseudo-terminal;
// SCI2 on a pseudo-terminal of its own or nowhere.
#include <optional>

#include "cli/settings.hpp"
#include "console/console.hpp"
#include "console/pty.hpp"
#include "console/terminal.hpp"

namespace mpc555::cli {

struct HostLines {
  // Wires both channels of `console`, each announced on standard error.
  // Throws std::runtime_error when a pseudo-terminal or the terminal's
  // mode cannot be set up.
  HostLines(const Settings& settings, Console& console);
  HostLines(const HostLines&) = delete;  // SCI2's line asks this one's pty
  HostLines& operator=(const HostLines&) = delete;

  std::optional<Pty> sci1, sci2;   // the pseudo-terminals in use
  std::optional<RawTerminal> raw;  // SCI1 on this terminal
};

}  // namespace mpc555::cli
