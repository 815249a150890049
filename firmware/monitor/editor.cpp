// The monitor's line editor, on its own console: keys as terminals send
// them. BS and DEL (the Backspace key of most terminals) erase one
// character on the screen, Ctrl-U the whole line, Ctrl-C abandons it;
// other control characters and the escape sequences of cursor and function
// keys are not stored (a tab stands for a blank).
// The line goes to serial::inbuf, in lower case, for the argument parsers.
#include "libc.hpp"
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

namespace {

constexpr UNS8 BS = 0x08;
constexpr UNS8 TAB = 0x09;
constexpr UNS8 kCtrlU = 0x15;
constexpr UNS8 ESC = 0x1B;
constexpr UNS8 DEL = 0x7F;

UNS8 previous;  // the byte read before, of this line or the one before
// The line being typed lives here, not on the stack: the wait at the
// prompt may be left for a program that gdb runs and entered again after.
UNS16 over;   // typed past the buffer: echoed and counted, not stored
UNS8 escape;  // in an escape sequence: 1 after ESC, 2 in its parameters

void erase() { say("\b \b"); }

Line edit();

}  // namespace

BOOL line_open;

Line read_line() {
  if (!line_open) {
    Rcount = 0;
    Wcount = 0;
    over = 0;
    escape = 0;
    line_open = 1;
  }
  const Line line = edit();
  line_open = 0;
  return line;
}

namespace {

Line edit() {
  for (;;) {
    const UNS8 c = static_cast<UNS8>(get_key());
    const UNS16 typed = Wcount + over;
    // The LF of a CR LF pair ends an empty line of its own: no reply.
    const bool pair = c == LF && previous == CR && typed == 0;
    previous = c;
    if (c == CR || c == LF) {
      if (pair) {
        return kQuiet;
      }
      put('\n');
      if (over != 0) {
        say("line over 127 characters, not run\n");
        return kAnswered;
      }
      inbuf[Wcount] = 0;
      return kCommand;
    }
    if (c == kCtrlC) {
      say("^C\n");
      return kAnswered;
    }
    if (c == kLost) {
      previous = CR;  // it stands for a line end, maybe of a CR LF pair
      say("\ninput lost (typed too far ahead), line not run\n");
      return kAnswered;
    }
    if (escape != 0) {
      // Cursor and function keys (ESC [ A, ESC O P, ...) store nothing: a
      // sequence ends at its final byte, a letter or one of @[\]^_`{|}~.
      escape = (escape == 1 && (c == '[' || c == 'O')) || (escape == 2 && (c < '@' || c > '~')) ? 2 : 0;
    } else if (c == ESC) {
      escape = 1;
    } else if (c == BS || c == DEL) {
      if (typed != 0) {
        erase();
        if (over != 0) {
          --over;
        } else {
          --Wcount;
        }
      }
    } else if (c == kCtrlU) {
      for (UNS16 i = 0; i < typed; ++i) {
        erase();
      }
      Wcount = 0;
      over = 0;
    } else if (c == TAB || (c >= ' ' && c < DEL)) {
      const UNS8 shown = c == TAB ? ' ' : c;
      put(shown);
      if (Wcount < kLineMax && over == 0) {
        inbuf[Wcount++] = static_cast<UNS8>(tolower(shown));
      } else {
        ++over;
      }
    }
  }
}

}  // namespace

}  // namespace monitor
