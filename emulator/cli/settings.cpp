#include "cli/settings.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "cli/options.hpp"
#include "cli/paths.hpp"

namespace mpc555::cli {

namespace {

constexpr const char* kFooter = R"(
Exit codes:
  0  the run ended normally: a bound reached, input ended and output drained,
     or the user quit (Ctrl-] on the terminal, SIGINT, SIGTERM)
  1  the emulator itself failed (e.g. a trace or VCD file could not be
     created or written, the disk full included, or standard output failed)
  2  bad usage, or an image or configuration refused
  3  bus error or width fault
  4  watchdog timeout
  5  a CPU exception the board does not serve (illegal instruction, trap, sc)

Console: SCI1 on the terminal in raw mode; Ctrl-] quits (with --pty the
terminal keeps its keys: Ctrl-C quits). When standard input is not a
terminal its bytes are delivered paced (each after the firmware took the
previous one) and the run ends once input has ended and output drained.
When the reader of standard output goes away (| head), the run ends as other
filters do, by SIGPIPE (status 141 in the shell).
Virtual time: one instruction per system clock (oscillator x (MF + 1), 20 MHz
from reset at 4 MHz). Durations take a unit: s, ms, us or ns.)";

// The options as typed.
struct Options {
  std::string image;
  std::string fill = "0x00";
  std::string pc, osc = "4000000", watchdog = "stop", sypcr;
  std::string trace, trace_format, vcd;
  std::string max_time, max_instructions;
  bool pty = false, pty_hold = false, sci2 = false, no_skip = false;
  std::string gdb_port, gdb_detach = "run";
  bool trace_given = false, vcd_given = false;  // given, even without a value
};

// Defines the options on `app`, to be read into `o`.
struct Definitions {
  CLI::Option* trace = nullptr;
  CLI::Option* vcd = nullptr;
};
Definitions define(CLI::App& app, Options& o) {
  Definitions d;
  app.add_option("image", o.image, "firmware image to run (ELF)")->required()->type_name("IMAGE");
  app.add_option("--fill", o.fill, "power-on content of memory no segment fills: a byte, or 'random' (default 0x00)")->type_name("BYTE|random");
  app.add_option("--pc", o.pc, "start address instead of the image's (default: the reset slot of "
                               "gInterruptVectorTable if the image has one, else the ELF entry)")->type_name("ADDR");
  app.add_option("--osc", o.osc, "reference oscillator in Hz (default 4000000)")->type_name("HZ");
  app.add_option("--watchdog", o.watchdog, "on watchdog expiry: stop the run (exit 4) or reset the chip")
      ->check(CLI::IsMember({"stop", "reset"}))
      ->type_name("MODE");
  app.add_option("--sypcr", o.sypcr, "SYPCR as the reset configuration leaves it (default 0xFFFFFF07: "
                                     "watchdog on, longest count)")->type_name("VALUE");
  d.trace = app.add_option("--trace", o.trace, "write every register and SPR access to FILE")->type_name("FILE");
  app.add_option("--trace-format", o.trace_format, "trace as a plain table or JSON lines "
                                                   "(default: json for *.jsonl and *.json, table otherwise)")
      ->check(CLI::IsMember({"table", "json"}))
      ->type_name("FORMAT");
  d.vcd = app.add_option("--vcd", o.vcd, "write TXD and RXD of SCI1 and SCI2 to FILE as a value-change dump")
              ->type_name("FILE");
  app.add_option("--max-time", o.max_time, "end the run at this virtual time (e.g. 2s, 150ms, 10us)")->type_name("DURATION");
  app.add_option("--max-instructions", o.max_instructions, "end the run after this many instructions")->type_name("N");
  app.add_flag("--pty", o.pty, "put SCI1 on a new pseudo-terminal (mode 0600) instead of the terminal; "
                               "its path is printed");
  app.add_flag("--pty-hold", o.pty_hold, "as --pty, and the board stays at reset until a program opens the "
                                         "pseudo-terminal, so that it sees the output from the first byte");
  app.add_flag("--sci2", o.sci2, "put SCI2 on a pseudo-terminal of its own (default: SCI2 only in the trace)");
  app.add_flag("--no-idle-skip", o.no_skip, "run every pass of idle poll loops instead of skipping them");
  app.add_option("--gdb", o.gdb_port, "serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port, "
                                      "announced on stderr), halted until a debugger attaches; the end of "
                                      "standard input does not end such a run")
      ->type_name("PORT");
  app.add_option("--gdb-detach", o.gdb_detach, "when the debugger detaches: keep running or end the run")
      ->check(CLI::IsMember({"run", "quit"}))
      ->type_name("MODE");
  app.set_version_flag("--version", std::string("mpc555-emu ") + MPC555_EMU_VERSION);
  app.footer(kFooter);
  return d;
}

MachineConfig machine_config(const Options& o) {
  MachineConfig config;
  if (auto fill = parse_fill(o.fill)) {
    config.fill_byte = *fill;
  } else {
    config.fill = MachineConfig::Fill::Random;
    config.fill_seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
  }
  if (!o.pc.empty()) {
    const auto pc = static_cast<std::uint32_t>(parse_number("--pc", o.pc, 0xFFFFFFFF));
    if (pc % 4) throw std::invalid_argument("--pc '" + o.pc + "': not a multiple of 4");
    config.start_pc = pc;
  }
  config.osc_hz = parse_number("--osc", o.osc, 1'000'000'000);
  if (config.osc_hz == 0) throw std::invalid_argument("--osc '" + o.osc + "': must be above 0");
  config.watchdog_resets = o.watchdog == "reset";
  if (!o.sypcr.empty()) config.sypcr_at_reset = static_cast<std::uint32_t>(parse_number("--sypcr", o.sypcr, 0xFFFFFFFF));
  config.skip_idle = !o.no_skip;
  return config;
}

RunLimits run_limits(const Options& o) {
  RunLimits limits;
  if (!o.max_time.empty()) limits.max_time = parse_duration("--max-time", o.max_time);
  if (!o.max_instructions.empty()) {
    limits.max_instructions = parse_number("--max-instructions", o.max_instructions, ~0ULL);
    if (*limits.max_instructions == 0) throw std::invalid_argument("--max-instructions '0': must be above 0");
  }
  return limits;
}

// The image, the records and standard output (where SCI1 writes) must be
// distinct files.
void check_files(const Options& o) {
  if (o.trace_given && o.trace.empty()) throw std::invalid_argument("--trace: needs a file name");
  if (o.vcd_given && o.vcd.empty()) throw std::invalid_argument("--vcd: needs a file name");
  std::vector<NamedFile> files = {{"the image", o.image}};
  if (!o.trace.empty()) files.push_back({"--trace '" + o.trace + "'", o.trace});
  if (!o.vcd.empty()) files.push_back({"--vcd '" + o.vcd + "'", o.vcd});
  if (!o.pty && files.size() > 1) files.push_back({"standard output (SCI1)", "/dev/fd/1"});
  check_distinct(files);
}

// Throws std::invalid_argument naming the option and what is wrong.
Settings check(const Options& o) {
  Settings s;
  s.image = o.image;
  s.config = machine_config(o);
  s.limits = run_limits(o);
  if (!o.gdb_port.empty()) s.gdb_port = static_cast<std::uint16_t>(parse_number("--gdb", o.gdb_port, 65535));
  check_files(o);
  s.trace = o.trace;
  if (!o.trace.empty()) {
    s.trace_format = o.trace_format.empty()    ? TraceWriter::format_for(o.trace)
                     : o.trace_format == "json" ? TraceWriter::Format::Json
                                                : TraceWriter::Format::Table;
  }
  s.vcd = o.vcd;
  s.pty = o.pty || o.pty_hold;
  s.pty_hold = o.pty_hold;
  s.sci2 = o.sci2;
  s.quit_on_detach = o.gdb_detach == "quit";
  return s;
}

}  // namespace

Parsed parse_command_line(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs a firmware image (32-bit big-endian PowerPC ELF) on the emulated MPC555 board.",
               "mpc555-emu"};
  const Definitions d = define(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return {};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return {};
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "mpc555-emu: %s (see --help)\n", e.what());
    return {std::nullopt, 2};
  }
  o.trace_given = d.trace->count() > 0;
  o.vcd_given = d.vcd->count() > 0;
  try {
    return {check(o), 0};
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "mpc555-emu: %s\n", e.what());
    return {std::nullopt, 2};
  }
}

}  // namespace mpc555::cli
