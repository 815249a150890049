#include "cli/records.hpp"

namespace mpc555::cli {

Records::Records(const Settings& settings, Machine& machine) {
  if (!settings.trace.empty()) {
    trace = std::make_unique<TraceWriter>(settings.trace, settings.trace_format);
    trace->attach(machine);
  }
  if (!settings.vcd.empty()) {
    vcd = std::make_unique<VcdWriter>(settings.vcd);
    vcd->attach(machine);
  }
}

}  // namespace mpc555::cli
