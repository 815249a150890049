// Which memory a command may touch, decided before its first access: a bad
// address is a machine check on the chip, and a wrong write can hang it.
// Reading: the flash, the register space and the SRAM. Writing: the
// register space and the free SRAM; never the flash (programming it is not
// this program's job) and never the monitor's own image, data or stack.
#include "monitor.hpp"
#include "memmap.hpp"

using namespace memmap;

extern "C" UNS8 __LOAD_START[], __LOAD_END[], __MONITOR_SRAM[];

namespace monitor {

namespace {

// Link symbols as numbers; the asm keeps the compiler from taking distinct
// symbols for distinct objects and folding comparisons of them.
UNS32 linked(const UNS8* symbol) {
  UNS32 value = reinterpret_cast<UNS32>(symbol);
  asm("" : "+r"(value));
  return value;
}

// [first, last] against [start, end).
bool inside(UNS32 first, UNS32 last, UNS32 start, UNS32 end) { return first >= start && last < end; }
bool overlaps(UNS32 first, UNS32 last, UNS32 start, UNS32 end) { return start < end && first < end && last >= start; }

}  // namespace

UNS32 load_start() { return linked(__LOAD_START); }
UNS32 load_end() { return linked(__LOAD_END); }
UNS32 monitor_sram() { return linked(__MONITOR_SRAM); }

const char* problem(UNS32 addr, UNS32 count, Use use) {
  if (count == 0) {
    return "count is 0";
  }
  const UNS32 last = addr + count - 1;
  if (last < addr) {
    return "range wraps past FFFFFFFF";
  }
  const bool flash = inside(addr, last, FLASH_START, FLASH_END);
  const bool free = inside(addr, last, load_start(), load_end());
  bool ok = false;
  switch (use) {
    case kRead: ok = flash || inside(addr, last, REGS_START, SRAM_END); break;
    case kWrite: ok = free || inside(addr, last, REGS_START, REGS_END); break;
    case kLoad: ok = free; break;
    case kRun: ok = flash || free; break;
  }
  if (ok) {
    return nullptr;
  }
  if (use == kRead) {
    return "range outside the chip's memory";
  }
  if (overlaps(addr, last, FLASH_START, FLASH_END)) {
    return "range in flash, which is read only here";
  }
  if (overlaps(addr, last, monitor_sram(), load_start()) || overlaps(addr, last, load_end(), SRAM_END)) {
    return "range over the monitor's own memory";
  }
  return use == kWrite ? "range outside the registers and the free SRAM" : "range outside the free SRAM";
}

bool usable(UNS32 addr, UNS32 count, Use use) {
  const char* why = problem(addr, count, use);
  if (why != nullptr) {
    refuse(why);
  }
  return why == nullptr;
}

bool aligned(UNS32 addr, UNS32 count, UNS8 width) {
  // Widths are 1, 2 or 4: width - 1 masks the bits that must be clear.
  if ((addr & (width - 1u)) != 0) {
    refuse("address not aligned to the width");
    return false;
  }
  if ((count & (width - 1u)) != 0) {
    refuse("count not a multiple of the width");
    return false;
  }
  return true;
}

}  // namespace monitor
