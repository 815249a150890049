#pragma once
// The records of a run (trace, value-change dump), attached to the
// machine. They are closed, checked, before the run's last line, so that a
// record cut short ends the run as a failure instead.
#include <memory>

#include "cli/settings.hpp"
#include "trace/trace_writer.hpp"
#include "trace/vcd_writer.hpp"

namespace mpc555::cli {

struct Records {
  // Throws OutputError when a file cannot be created.
  Records(const Settings& settings, Machine& machine);
  void close() {
    if (trace) trace->close();
    if (vcd) vcd->close();
  }

  std::unique_ptr<TraceWriter> trace;
  std::unique_ptr<VcdWriter> vcd;
};

}  // namespace mpc555::cli
