#pragma once
// The command line of mpc555-emu: its options, and what they ask for once
// checked.
#include <cstdint>
#include <optional>
#include <string>

#include "cpu/machine.hpp"
#include "trace/trace_writer.hpp"

namespace mpc555::cli {

struct Settings {
  std::string image;
  MachineConfig config;
  RunLimits limits;
  std::string trace, vcd;  // empty: no such record
  TraceWriter::Format trace_format = TraceWriter::Format::Table;
  bool pty = false;       // SCI1 on a pseudo-terminal of its own
  bool pty_hold = false;  // ... and the board at reset until it is opened
  bool sci2 = false;      // SCI2 on a pseudo-terminal
  std::optional<std::uint16_t> gdb_port;
  bool quit_on_detach = false;
};

// The settings, or the exit code of a run that ends here: 0 after --help
// or --version (printed on standard output), 2 after bad usage (one line
// on standard error).
struct Parsed {
  std::optional<Settings> settings;
  int exit_code = 0;
};
Parsed parse_command_line(int argc, char** argv);

}  // namespace mpc555::cli
