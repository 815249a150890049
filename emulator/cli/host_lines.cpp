#include "cli/host_lines.hpp"

#include <unistd.h>

#include <cstdio>

namespace mpc555::cli {

HostLines::HostLines(const Settings& settings, Console& console) {
  if (settings.pty) {
    sci1.emplace();
    // The terminal program passes Ctrl-] to the board; this terminal is
    // not raw, so its Ctrl-C is the way out.
    std::fprintf(stderr, "mpc555-emu: SCI1 on %s%s; Ctrl-C here quits\n", sci1->path().c_str(),
                 settings.pty_hold ? " (the board stays at reset until it is opened)" : "");
    console.add(Console::Line{1, sci1->fd(), sci1->fd(), false, false});
  } else if (RawTerminal::is_terminal(STDIN_FILENO)) {
    std::fputs("mpc555-emu: SCI1 on this terminal; Ctrl-] quits\n", stderr);
    raw.emplace(STDIN_FILENO);
    console.add(Console::Line{1, STDIN_FILENO, STDOUT_FILENO, false, true, {}, true});
  } else {
    console.add(Console::Line{1, STDIN_FILENO, STDOUT_FILENO, true, false, {}, true});
  }
  if (settings.sci2) {
    sci2.emplace();
    std::fprintf(stderr, "mpc555-emu: SCI2 on %s\n", sci2->path().c_str());
    // Beside scripted input on SCI1, SCI2 keeps the run going only while a
    // client has it open; otherwise a piped run would never end.
    console.add(Console::Line{2, sci2->fd(), sci2->fd(), false, false, [this] { return sci2->has_client(); }});
  } else {
    console.add(Console::Line{2, -1, -1, false, false});
  }
}

}  // namespace mpc555::cli
