// mpc555-emu: runs a firmware image on the emulated MPC555 board with SCI1
// as the console.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "cli/ending.hpp"
#include "cli/host_lines.hpp"
#include "cli/records.hpp"
#include "cli/run_modes.hpp"
#include "cli/settings.hpp"
#include "cli/signals.hpp"
#include "console/console.hpp"
#include "console/terminal.hpp"
#include "cpu/machine.hpp"
#include "loader/image.hpp"
#include "trace/output_file.hpp"

namespace {

using namespace mpc555;

// The board with its records: exit code 1 when a record cannot be
// created, 2 when the image or the configuration is refused.
struct Built {
  std::unique_ptr<Machine> machine;
  std::unique_ptr<cli::Records> records;
  int exit_code = 0;
};
Built build(const cli::Settings& settings) {
  Built b;
  try {
    b.machine = std::make_unique<Machine>(std::make_shared<const Image>(Image::load(settings.image)), settings.config);
    b.records = std::make_unique<cli::Records>(settings, *b.machine);
  } catch (const OutputError& e) {
    std::fprintf(stderr, "mpc555-emu: error: %s\n", e.what());
    b.exit_code = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mpc555-emu: %s\n", e.what());
    b.exit_code = 2;
  }
  return b;
}

int run(int argc, char** argv) {
  const cli::Parsed parsed = cli::parse_command_line(argc, argv);
  if (!parsed.settings) return parsed.exit_code;
  const cli::Settings& settings = *parsed.settings;
  Built board = build(settings);
  if (!board.machine || !board.records) return board.exit_code;
  Machine& machine = *board.machine;

  Console console(machine);
  cli::HostLines lines(settings, console);
  machine.set_idle_handler([&console](Machine& m, Picos next) { return console.on_idle(m, next); });
  cli::Notes notes;
  if (!lines.sci1 && cli::same_terminal(STDOUT_FILENO, STDERR_FILENO)) notes.shared = &console;
  cli::Ending ending(machine, console, *board.records, notes);
  const cli::QuitSignals signals(machine);

  if (settings.pty_hold && !lines.sci1->wait_for_client([] { return cli::QuitSignals::signalled(); })) {
    return ending.quit();
  }
  if (settings.gdb_port) {
    return cli::run_under_debugger(machine, console, ending, notes, settings, signals.fd(), lines.raw.has_value());
  }
  return cli::run_free(machine, console, ending, settings.limits);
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
