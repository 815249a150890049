// mpc555-emu: runs a firmware image on the emulated MPC555 board with SCI1
// as the console.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/options.hpp"
#include "cli/paths.hpp"
#include "console/console.hpp"
#include "console/pty.hpp"
#include "console/terminal.hpp"
#include "cpu/machine.hpp"
#include "gdb/server.hpp"
#include "loader/image.hpp"
#include "models/board.hpp"
#include "trace/trace_writer.hpp"
#include "trace/vcd_writer.hpp"
#include "util/hex.hpp"

namespace {

using namespace mpc555;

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

Console: SCI1 on the terminal in raw mode; Ctrl-] quits. When standard input
is not a terminal its bytes are delivered paced (each after the firmware took
the previous one) and the run ends once input has ended and output drained.
When the reader of standard output goes away (| head), the run ends as other
filters do, by SIGPIPE (status 141 in the shell).
Virtual time: one instruction per system clock (oscillator x (MF + 1), 20 MHz
from reset at 4 MHz). Durations take a unit: s, ms, us or ns.)";

// Signals end the run as the quit key would; a handler can only reach the
// machine through a global. The self-pipe also reaches the debugger stub,
// which may be waiting for packets with the machine halted.
std::atomic<Machine*> g_machine{nullptr};
volatile sig_atomic_t g_signalled = 0;
int g_quit_write = -1;

void on_signal(int) {
  g_signalled = 1;
  if (Machine* m = g_machine.load()) m->request_stop();
  if (g_quit_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_quit_write, &byte, 1);
  }
}

struct Options {
  std::string image;
  std::string fill = "0x00";
  std::string pc, osc = "4000000", watchdog = "stop", sypcr;
  std::string trace, trace_format, vcd;
  std::string max_time, max_instructions;
  bool pty = false, pty_hold = false, sci2 = false, no_skip = false;
  std::string gdb_port, gdb_detach = "run";
};

std::string summary(const Machine& m, const std::string& what) {
  return what + " at " + cli::seconds_text(m.now()) + " (" + std::to_string(m.instructions()) + " instructions, pc " +
         hex32(m.pc()) + ")";
}

// The records of the run. They are closed, checked, before the run's last
// line, so that a record cut short ends the run as a failure instead.
struct Records {
  std::unique_ptr<TraceWriter> trace;
  std::unique_ptr<VcdWriter> vcd;
  void close() {
    if (trace) trace->close();
    if (vcd) vcd->close();
  }
};

// Lines of the emulator's own on standard error. Where that is the
// console's terminal too, each starts on a line of its own (the firmware's
// text may stop in mid-line) and ends in "\r\n" while the terminal is raw.
struct Notes {
  Console* shared = nullptr;  // the console, when SCI1 and standard error share the terminal
  void line(const std::string& text) const {
    std::string out = shared && shared->break_line(1) ? "\r\n" : "";
    out += "mpc555-emu: " + text + (RawTerminal::active() ? "\r\n" : "\n");
    std::fputs(out.c_str(), stderr);
  }
};

// Standard output failed. When its reader went away the run ends as
// filters do, by SIGPIPE, so that a pipeline sees what a shell expects;
// any other failure lost output: exit 1.
int output_failed(const Machine& m, int error, const Notes& notes, Records& records) {
  records.close();
  RawTerminal::restore_now();
  if (error != EPIPE) {
    notes.line(summary(m, "error: standard output: " + std::string(std::strerror(error))));
    return 1;
  }
  notes.line(summary(m, "standard output closed"));
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
  return 1;  // SIGPIPE blocked by the caller: still not a success
}

int report(const Machine& m, const StopInfo& stop, Console& console, const Notes& notes, Records& records) {
  console.write_pending();
  if (const int error = console.output_error()) return output_failed(m, error, notes, records);
  records.close();
  RawTerminal::restore_now();
  std::string line;
  switch (stop.reason) {
    case StopReason::TimeLimit: line = summary(m, "time limit reached"); break;
    case StopReason::InstructionLimit: line = summary(m, "instruction limit reached"); break;
    case StopReason::Quit:
    case StopReason::Interrupted:
      line = summary(m, console.quit_requested() || g_signalled ? "quit" : "input ended and output drained");
      break;
    // Stops that belong to the debugger or to the emulator's function
    // calls: the emulator failed if a run ends so.
    case StopReason::Returned:
      notes.line(summary(m, "error: the program reached the return address of the emulator's function calls"));
      return 1;
    case StopReason::Breakpoint:
    case StopReason::Watchpoint:
    case StopReason::Step:
      notes.line(summary(m, "error: the run stopped at a breakpoint, watchpoint or step with no debugger"));
      return 1;
    default:
      line = (stop.message.empty() ? "stopped for no reason the CPU layer named" : stop.message) + " after " +
             cli::seconds_text(m.now());
      break;
  }
  notes.line(line);
  return stop.reason == StopReason::Interrupted ? 0 : stop.exit_code();
}

int run(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs a firmware image (32-bit big-endian PowerPC ELF) on the emulated MPC555 board.",
               "mpc555-emu"};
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
  CLI::Option* trace_option =
      app.add_option("--trace", o.trace, "write every register and SPR access to FILE")->type_name("FILE");
  app.add_option("--trace-format", o.trace_format, "trace as a plain table or JSON lines "
                                                   "(default: json for *.jsonl and *.json, table otherwise)")
      ->check(CLI::IsMember({"table", "json"}))
      ->type_name("FORMAT");
  CLI::Option* vcd_option =
      app.add_option("--vcd", o.vcd, "write TXD and RXD of SCI1 and SCI2 to FILE as a value-change dump")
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "mpc555-emu: %s (see --help)\n", e.what());
    return 2;
  }

  MachineConfig config;
  RunLimits limits;
  std::optional<std::uint16_t> gdb_port;
  try {
    if (auto fill = cli::parse_fill(o.fill)) {
      config.fill_byte = *fill;
    } else {
      config.fill = MachineConfig::Fill::Random;
      config.fill_seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    }
    if (!o.pc.empty()) {
      const auto pc = static_cast<std::uint32_t>(cli::parse_number("--pc", o.pc, 0xFFFFFFFF));
      if (pc % 4) throw std::invalid_argument("--pc '" + o.pc + "': not a multiple of 4");
      config.start_pc = pc;
    }
    config.osc_hz = cli::parse_number("--osc", o.osc, 1'000'000'000);
    if (config.osc_hz == 0) throw std::invalid_argument("--osc '" + o.osc + "': must be above 0");
    config.watchdog_resets = o.watchdog == "reset";
    if (!o.sypcr.empty()) config.sypcr_at_reset = static_cast<std::uint32_t>(cli::parse_number("--sypcr", o.sypcr, 0xFFFFFFFF));
    config.skip_idle = !o.no_skip;
    if (!o.max_time.empty()) limits.max_time = cli::parse_duration("--max-time", o.max_time);
    if (!o.max_instructions.empty()) {
      limits.max_instructions = cli::parse_number("--max-instructions", o.max_instructions, ~0ULL);
      if (*limits.max_instructions == 0) throw std::invalid_argument("--max-instructions '0': must be above 0");
    }
    if (!o.gdb_port.empty()) gdb_port = static_cast<std::uint16_t>(cli::parse_number("--gdb", o.gdb_port, 65535));
    if (trace_option->count() && o.trace.empty()) throw std::invalid_argument("--trace: needs a file name");
    if (vcd_option->count() && o.vcd.empty()) throw std::invalid_argument("--vcd: needs a file name");
    std::vector<cli::NamedFile> files = {{"the image", o.image}};
    if (!o.trace.empty()) files.push_back({"--trace '" + o.trace + "'", o.trace});
    if (!o.vcd.empty()) files.push_back({"--vcd '" + o.vcd + "'", o.vcd});
    if (!o.pty && files.size() > 1) files.push_back({"standard output (SCI1)", "/dev/fd/1"});
    cli::check_distinct(files);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "mpc555-emu: %s\n", e.what());
    return 2;
  }

  std::shared_ptr<const Image> image;
  std::unique_ptr<Machine> machine;
  Records records;
  try {
    image = std::make_shared<const Image>(Image::load(o.image));
    machine = std::make_unique<Machine>(image, config);
    if (!o.trace.empty()) {
      const auto format = o.trace_format.empty() ? TraceWriter::format_for(o.trace)
                          : o.trace_format == "json" ? TraceWriter::Format::Json
                                                     : TraceWriter::Format::Table;
      records.trace = std::make_unique<TraceWriter>(o.trace, format);
      records.trace->attach(*machine);
    }
    if (!o.vcd.empty()) {
      records.vcd = std::make_unique<VcdWriter>(o.vcd);
      records.vcd->attach(*machine);
    }
  } catch (const OutputError& e) {
    std::fprintf(stderr, "mpc555-emu: error: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mpc555-emu: %s\n", e.what());
    return 2;
  }

  Console console(*machine);
  std::optional<Pty> pty1, pty2;
  std::optional<RawTerminal> raw;
  if (o.pty || o.pty_hold) {
    pty1.emplace();
    std::fprintf(stderr, "mpc555-emu: SCI1 on %s%s\n", pty1->path().c_str(),
                 o.pty_hold ? " (the board stays at reset until it is opened)" : "");
    console.add(Console::Line{1, pty1->fd(), pty1->fd(), false, false});
  } else if (RawTerminal::is_terminal(STDIN_FILENO)) {
    std::fputs("mpc555-emu: SCI1 on this terminal; Ctrl-] quits\n", stderr);
    raw.emplace(STDIN_FILENO);
    console.add(Console::Line{1, STDIN_FILENO, STDOUT_FILENO, false, true, {}, true});
  } else {
    console.add(Console::Line{1, STDIN_FILENO, STDOUT_FILENO, true, false, {}, true});
  }
  if (o.sci2) {
    pty2.emplace();
    std::fprintf(stderr, "mpc555-emu: SCI2 on %s\n", pty2->path().c_str());
    // Beside scripted input on SCI1, SCI2 keeps the run going only while a
    // client has it open; otherwise a piped run would never end.
    console.add(Console::Line{2, pty2->fd(), pty2->fd(), false, false, [&pty2] { return pty2->has_client(); }});
  } else {
    console.add(Console::Line{2, -1, -1, false, false});
  }
  machine->set_idle_handler([&console](Machine& m, Picos next) { return console.on_idle(m, next); });
  Notes notes;
  if (raw && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO)) notes.shared = &console;

  int quit_pipe[2] = {-1, -1};
  if (gdb_port && ::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "mpc555-emu: error: cannot create a pipe for signals\n");
    return 1;
  }
  g_quit_write = quit_pipe[1];
  g_machine.store(machine.get());
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (o.pty_hold && !pty1->wait_for_client([] { return g_signalled != 0; })) {
    return report(*machine, StopInfo{StopReason::Quit, 0, 0, {}}, console, notes, records);
  }

  if (gdb_port) {
    gdb::ServerOptions server;
    server.port = *gdb_port;
    server.quit_on_detach = o.gdb_detach == "quit";
    server.limits = limits;
    server.announce = [&notes](const std::string& line) { notes.line(line); };
    server.log = server.announce;
    std::optional<StopInfo> last;
    server.finished = [&](const StopInfo& stop) { last = stop; };
    server.pump = [&] { console.pump(); };
    server.quit_fd = quit_pipe[0];
    if (raw) server.input_fd = STDIN_FILENO;  // Ctrl-] quits in every state
    server.quit_requested = [&console] { return console.quit_requested(); };
    server.slice_end = [&console](Picos end) { console.set_slice_end(end); };
    console.set_hold_when_input_ends(true);  // the debugger ends the session, not empty input
    const int rc = gdb::serve(*machine, server);
    if (last) {
      console.pump();
      if (last->reason == StopReason::Quit && !last->message.empty()) {  // gdb's kill
        records.close();
        RawTerminal::restore_now();
        notes.line(summary(*machine, last->message));
        return 0;
      }
      return report(*machine, *last, console, notes, records);
    }
    // Detached with --gdb-detach quit: what the firmware has sent goes out.
    console.flush_output();
    records.close();
    RawTerminal::restore_now();
    return rc;
  }

  // Slices of virtual time let the console move bytes while the firmware
  // is busy; an idle firmware hands over to the console at once anyway.
  constexpr Picos kSlice = 50 * kPicosPerSecond / 1000;
  const std::uint64_t start = machine->instructions();
  for (;;) {
    RunLimits slice;
    const Picos end = limits.max_time ? std::min(*limits.max_time, machine->now() + kSlice) : machine->now() + kSlice;
    slice.max_time = end;
    slice.exact_time = limits.max_time && end == *limits.max_time;  // a slice end may come a block early
    if (limits.max_instructions) slice.max_instructions = *limits.max_instructions - (machine->instructions() - start);
    console.set_slice_end(end);
    const StopInfo stop = machine->run(slice);
    console.pump(false);
    if (console.output_error()) return output_failed(*machine, console.output_error(), notes, records);
    if (console.quit_requested() || g_signalled) {
      return report(*machine, StopInfo{StopReason::Quit, 0, 0, {}}, console, notes, records);
    }
    if (stop.reason == StopReason::TimeLimit && (!limits.max_time || machine->now() < *limits.max_time)) continue;
    if (stop.reason == StopReason::Interrupted) continue;
    console.finished();  // the last bytes out
    return report(*machine, stop, console, notes, records);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    RawTerminal::restore_now();
    std::fprintf(stderr, "mpc555-emu: error: %s\n", e.what());
    return 1;
  }
}
