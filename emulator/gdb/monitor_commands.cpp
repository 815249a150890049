// The stub's `monitor` commands (gdb's qRcmd): one table line per
// command with its usage and help, one handler each; `monitor help` is
// made from the table.
#include <algorithm>
#include <iterator>
#include <string>

#include "gdb/packet.hpp"
#include "gdb/replies.hpp"
#include "gdb/session.hpp"
#include "util/hex.hpp"

namespace mpc555::gdb {

struct Session::MonitorCommand {
  std::string_view name;
  std::string_view usage;  // after "monitor "
  std::string_view help;   // lines of `monitor help`, '\n' between them
  bool (Session::*run)(std::string_view args, std::string& out);
};

const Session::MonitorCommand Session::kMonitorCommands[] = {
    {"reset", "reset",
     "power-on reset: memory refilled, image loaded again, halted at the start\n"
     "address (then: maintenance flush register-cache)",
     &Session::monitor_reset},
    {"info", "info", "virtual time, instructions executed, system clock", &Session::monitor_info},
    {"catch", "catch [on|off]",
     "every exception entry, interrupts too, stops before the handler's first\n"
     "instruction (on) or not (off); alone: the setting, off at attach",
     &Session::monitor_catch},
    {"help", "help", "these lines", &Session::monitor_help},
};

Action Session::monitor(std::string_view hex_command) {
  const auto bytes = parse_hex_bytes(hex_command);
  if (!bytes) return reply(error(kEInval));
  std::string command(bytes->begin(), bytes->end());
  while (!command.empty() && command.back() == ' ') command.pop_back();
  const std::string_view line = command;
  const std::string_view name = line.substr(0, line.find(' '));
  std::string_view args = line.substr(name.size());
  while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
  const auto* entry = std::find_if(std::begin(kMonitorCommands), std::end(kMonitorCommands),
                                   [&](const MonitorCommand& c) { return c.name == (name.empty() ? "help" : name); });
  std::string out;
  bool ok = false;
  if (entry == std::end(kMonitorCommands)) {
    out = "unknown monitor command '" + command + "'; see 'monitor help'\n";
  } else if (!args.empty() && entry->usage == entry->name) {  // a command that takes no arguments
    out = "usage: monitor " + std::string(entry->usage) + "\n";
  } else {
    ok = (this->*entry->run)(args, out);
  }
  Action action = reply(ok ? "OK" : error(kEInval));
  if (!out.empty()) action.output.push_back("O" + to_hex(out));
  return action;
}

bool Session::monitor_reset(std::string_view, std::string& out) {
  machine_.reset();
  watch_stop_pc_.reset();
  last_stop_ = halted();
  out = "board reset, halted at " + hex32(machine_.pc()) + "\n";
  return true;
}

bool Session::monitor_info(std::string_view, std::string& out) {
  out = "virtual time " + seconds_text(machine_.now()) + ", " + std::to_string(machine_.instructions()) +
        " instructions, system clock " + std::to_string(machine_.system_hz()) + " Hz\n";
  return true;
}

bool Session::monitor_catch(std::string_view args, std::string& out) {
  if (args == "on" || args == "off") {
    catching_ = args == "on";
    machine_.set_catch_exceptions(catching_);
  } else if (!args.empty()) {
    out = "usage: monitor catch [on|off]\n";
    return false;
  }
  out = catching_ ? "catch on: every exception entry stops before its handler\n"
                  : "catch off: exceptions go to their handlers without a stop\n";
  return true;
}

bool Session::monitor_help(std::string_view, std::string& out) {
  constexpr std::size_t kColumn = 24;
  for (const MonitorCommand& c : kMonitorCommands) {
    std::string head = "monitor " + std::string(c.usage);
    std::string_view help = c.help;
    for (;;) {
      const std::size_t end = help.find('\n');
      head.resize(std::max(kColumn, head.size() + 1), ' ');
      out += head + std::string(help.substr(0, end)) + "\n";
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
      head.clear();
    }
  }
  return true;
}

}  // namespace mpc555::gdb
