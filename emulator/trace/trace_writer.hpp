#pragma once
// The register trace (--trace FILE): one line per register or SPR access,
// as a plain table or as JSON lines.
//
// Table: whitespace-separated columns, comments start with '#':
//   time_us       pc          rw  addr        w  value       register  [status]
//   14751.800000  0x003FA1CC  R   0x0030500C  2  0x00000180  SC1SR
// SPR moves show "spr638" as the address. Faulting accesses end with
// "bus-error" or "width-fault". Idle passes that were accounted for without
// running (see Machine::set_skip_observer) are one comment line:
//   # idle: 689 passes x 30 instructions (1.500000 us) from 17877.350000 us: R SC1SR=0x01A0 W SWSR=0x556C ...
// and model notices are "# note <time_us>: <text>".
//
// JSON lines: one object per line,
//   {"t_ps":14751800000,"pc":"0x003FA1CC","rw":"R","addr":"0x0030500C","width":2,"value":"0x00000180","reg":"SC1SR"}
// with "spr":638 instead of "addr" for SPR moves, "status":"bus-error" on
// faults, {"t_ps":...,"idle":{"passes":N,"pass_instructions":N,"pass_ps":N,"pass":[...]}}
// for skipped passes and {"t_ps":...,"note":"..."} for notices.
#include <string>
#include <string_view>

#include "bus/bus.hpp"
#include "cpu/machine.hpp"
#include "trace/output_file.hpp"

namespace mpc555 {

class TraceWriter final : public BusObserver {
 public:
  enum class Format { Table, Json };

  // Throws OutputError naming the file when it cannot be created; so do
  // the writes.
  TraceWriter(const std::string& path, Format format);
  ~TraceWriter() override;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Registers as bus observer, skip observer and notice handler.
  void attach(Machine& machine);

  void on_access(const BusEvent& event) override;
  void on_skip(const IdleSkip& skip);
  void on_notice(Picos time, std::string_view text);
  void flush();
  // The trace is complete: the last lines out, checked.
  void close();

  // ".jsonl" and ".json" files (in any case) get JSON lines, anything
  // else the table.
  static Format format_for(const std::string& path);

 private:
  void line(const std::string& text);

  OutputFile file_;
  Format format_;
  Machine* machine_ = nullptr;
};

}  // namespace mpc555
