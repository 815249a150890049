// The monitor's command loop: a banner, then for ever a prompt, one edited
// line, and the command it names.
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;
using namespace monitor;

namespace {

struct Command {
  UNS8 name;
  BOOL sized;  // takes .b, .h or .w
  void (*run)(UNS8 width);
};

const Command kCommands[] = {
    {'d', 1, display}, {'m', 1, modify}, {'f', 0, fill}, {'c', 0, checksum}, {'l', 0, load},
    {'g', 0, go},      {'i', 0, info},   {'h', 0, help}, {'?', 0, help},
};

UNS8 width_of(UNS8 suffix) {
  switch (suffix) {
    case 'b': return 1;
    case 'h': return 2;
    case 'w': return 4;
    default: return 0;
  }
}

void execute() {
  skip_blanks();
  const UNS16 at = Rcount;
  if (inbuf[at] == 0) {
    return;
  }
  UNS16 i = at + 1;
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
      if (c.name == inbuf[at] && (c.sized || !suffix)) {
        Rcount = i;
        c.run(width);
        return;
      }
    }
  }
  refuse_word("unknown command", at);
}

}  // namespace

extern "C" int main() {
  InitCom(0);
  InitCom(1);
  ioport = 0;
  say("\nMPC555 monitor 1.0, ");
  put_dec(system_hz());
  say(" Hz, free SRAM ");
  put_range(load_start(), load_end() - 1);
  put('\n');
  for (;;) {
    say("> ");
    Line line;
    while ((line = read_line()) == kQuiet) {
    }
    if (line == kCommand) {
      execute();
    }
  }
}
