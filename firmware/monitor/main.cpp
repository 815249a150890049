// The monitor's command loop: a banner, then for ever a prompt, one edited
// line, and the command it names.
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;
using namespace monitor;

namespace {

struct Command {
  const char* name;
  BOOL sized;  // takes .b, .h or .w
  void (*run)(UNS8 width);
  const char* usage;  // null: an alias, not listed
  const char* help;
};

const Command kCommands[] = {
    {"d", 1, display, "d[.b|.h|.w] [ADDR [COUNT]]", "display memory (no ADDR: go on)"},
    {"m", 1, modify, "m[.b|.h|.w] ADDR VALUE...", "write memory"},
    {"f", 0, fill, "f ADDR COUNT BYTE", "fill memory"},
    {"c", 0, checksum, "c ADDR COUNT", "CRC-32 of memory"},
    {"l", 0, load, "l", "load S-records (Ctrl-C abandons)"},
    {"g", 0, go, "g [ADDR]", "call ADDR (default: go on, or the loaded entry)"},
    {"r", 0, registers, "r [NAME VALUE]", "the stopped program's registers, or set one"},
    {"s", 0, step, "s", "one instruction of the stopped program"},
    {"b", 0, set_break, "b [ADDR]", "set a breakpoint at ADDR (none: list them)"},
    {"bc", 0, clear_break, "bc [ADDR]", "clear the breakpoint at ADDR (none: all)"},
    {"i", 0, info, "i", "chip and memory map"},
    {"h", 0, help, "h or ?", "this help"},
    {"?", 0, help, nullptr, nullptr},
};

constexpr UNS8 kUsageColumns = 28;

UNS8 width_of(UNS8 suffix) {
  switch (suffix) {
    case 'b': return 1;
    case 'h': return 2;
    case 'w': return 4;
    default: return 0;
  }
}

// Whether inbuf[at, end) is `name`.
bool named(const char* name, UNS16 at, UNS16 end) {
  while (at < end && inbuf[at] == static_cast<UNS8>(*name)) {
    ++at;
    ++name;
  }
  return at == end && *name == 0;
}

void execute() {
  skip_blanks();
  const UNS16 at = Rcount;
  if (inbuf[at] == 0) {
    return;
  }
  UNS16 i = at;
  while (!word_end(inbuf[i]) && inbuf[i] != '.') {
    ++i;
  }
  const UNS16 name_end = i;
  UNS8 width = 1;
  const bool suffix = inbuf[i] == '.';
  if (suffix) {
    width = width_of(inbuf[i + 1]);
    if (width == 0) {
      refuse_word("unknown command", at);
      return;
    }
    i += 2;
  }
  if (word_end(inbuf[i])) {
    for (const Command& c : kCommands) {
      if (named(c.name, at, name_end) && (c.sized || !suffix)) {
        Rcount = i;
        c.run(width);
        return;
      }
    }
  }
  refuse_word("unknown command", at);
}

}  // namespace

void monitor::help(UNS8) {
  if (!at_end()) {
    return;
  }
  say("numbers are hexadecimal; COUNT in bytes; .b .h .w: access width\n");
  for (const Command& c : kCommands) {
    if (c.usage == nullptr) {
      continue;
    }
    UNS8 column = 0;
    for (const char* p = c.usage; *p != 0; ++p, ++column) {
      put(static_cast<UNS8>(*p));
    }
    while (column++ < kUsageColumns) {
      put(' ');
    }
    say(c.help);
    put('\n');
  }
}

void monitor::command_loop(bool prompt) {
  for (;; prompt = true) {
    if (prompt) {
      say("> ");
      show_line();
    }
    Line line;
    while ((line = read_line()) == kQuiet) {
    }
    if (line == kCommand) {
      execute();
    }
  }
}

extern "C" int main() {
  InitCom(0);
  InitCom(1);
  open_link();
  ioport = 0;
  arm_catching();
  arm_stop_key();
  say("\nMPC555 monitor 1.0, ");
  put_dec(system_hz());
  say(" Hz, free SRAM ");
  put_range(load_start(), load_end() - 1);
  put('\n');
  command_loop();
}
