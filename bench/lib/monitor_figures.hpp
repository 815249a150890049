#pragma once
// The monitor's figures: code beside the console module's, the deepest
// stack over a session of every command, and a load of all free SRAM sent
// back to back at the full line rate.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loader/image.hpp"

namespace mpc555::bench {

class Report;

struct MonitorCode {
  std::uint32_t module_serial = 0;  // serial:: functions (symbol sizes)
  std::uint32_t module_monitor = 0; // monitor:: functions and named constants, and main
  std::uint32_t image = 0;          // the image's code and constants in all
};
MonitorCode monitor_code(const Image& image);

// What the link map places from the objects whose paths end in one of
// `objects` ("monitor/caught.cpp.obj"): code and constants, and data and
// bss.
struct ObjectBytes {
  std::uint32_t code = 0, data = 0;
};
ObjectBytes bytes_from_objects(const std::string& map_text, const std::vector<std::string>& objects);

struct MonitorStack {
  unsigned worst = 0;       // from __SP_INIT, over the whole session
  unsigned at_program = 0;  // in use when `g` enters a loaded program
  unsigned spare_worst = 0; // of the second stack (monitor-flash), from its top
  unsigned spare_at_handler = 0;  // of it in use when the monitor calls a program's handler
  bool has_spare = false;
};
// Every command once, the editing keys, a line too long, a Ctrl-C in d,
// loads of the longest records with and without end record, and a load
// of the example program and its run with g. Where the monitor has a
// second stack: example-irq run, stopped by Ctrl-C, every command again on
// that stack while it is stopped, a step, and g on to its return
// (`irq_handler`: the address of its handler).
MonitorStack monitor_stack(std::shared_ptr<const Image> monitor, const std::string& example_srec,
                           const std::string& example_irq_srec, std::uint32_t irq_handler);

struct MonitorLoad {
  std::uint64_t data_bytes = 0, line_bytes = 0;
  double seconds = 0;            // virtual, first start bit to the reply's prompt
  double worst_wait_clocks = 0;  // a received byte's wait in the data register
  double busiest_clocks = 0;     // work after a read before the next poll
  double frame_clocks = 0;
  unsigned overruns = 0;
  bool crc_matches = false;
};
// All free SRAM of monitor-flash from S-records that `objcopy` writes
// (32 data bytes a record), unpaced at the line rate.
MonitorLoad monitor_load(std::shared_ptr<const Image> monitor_flash, const std::string& objcopy,
                         const std::string& work_dir);

struct MonitorPaste {
  std::size_t block_bytes = 0;
  unsigned lines = 0;
  bool same_as_typed = false;  // the whole output, byte for byte
  unsigned overruns = 0;
};
// A block of commands sent back to back at the line rate, against the same
// lines typed one at a time.
MonitorPaste monitor_paste(std::shared_ptr<const Image> monitor_flash);

// Host time of the debugging commands on monitor-flash, each with its
// typed line and its reply: g from a breakpoint to the same breakpoint
// again, and s.
struct MonitorDebug {
  double breakpoint_ms = 0;
  double step_ms = 0;
  unsigned rounds = 0;
};
MonitorDebug monitor_debug(std::shared_ptr<const Image> monitor_flash);

// All of the above as figures "monitor.*".
void report_monitor(Report& report, const std::string& build, const std::string& objcopy, const std::string& out);

}  // namespace mpc555::bench
