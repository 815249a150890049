#pragma once
// The serial lines as a value-change dump (--vcd FILE): TXD and RXD of SCI1
// and SCI2 at bit level (wires sci1_txd, sci1_rxd, sci2_txd, sci2_rxd), so
// that a waveform viewer or a UART decoder (8N1, LSB first, idle high)
// shows the bytes.
//
// Every edge lies on a system clock edge, so the timescale is the coarsest
// power of ten that divides the clock period at the start: exact, and
// coarse enough that tools which sample at the timescale stay quick.
//
// The SCI models report a frame when their line starts it, which may be
// some time after the fact and out of order between channels; bit edges
// wait in a queue and are written once every model has been brought past
// them, which is true at each register access.
#include <queue>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "cpu/machine.hpp"
#include "models/sci.hpp"
#include "trace/output_file.hpp"

namespace mpc555 {

class VcdWriter final : public BusObserver {
 public:
  // Throws OutputError naming the file when it cannot be created; so do
  // the writes.
  explicit VcdWriter(const std::string& path);
  ~VcdWriter() override;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Writes the header for the machine's clock, takes the frame handlers of
  // both SCI channels and watches the bus.
  void attach(Machine& machine);

  // The timescale in picoseconds for a system clock `period`.
  static Picos tick_for(Picos period);

  void on_frame(const SciFrame& frame);
  void on_access(const BusEvent& event) override;
  // Writes every edge up to `time` (all of them with kNever).
  void flush(Picos time = kNever);
  // The run is over: every edge out and the file closed, checked.
  void close();

 private:
  struct Edge {
    Picos time;
    unsigned signal;  // (channel - 1) * 2 + (rx ? 1 : 0)
    bool level;
    std::uint64_t seq;  // keeps the order of edges at the same time
    bool operator>(const Edge& o) const { return time != o.time ? time > o.time : seq > o.seq; }
  };
  void put(const std::string& text);

  OutputFile file_;
  bool closed_ = false;
  Machine* machine_ = nullptr;
  std::priority_queue<Edge, std::vector<Edge>, std::greater<>> edges_;
  std::uint64_t seq_ = 0;
  bool level_[4] = {true, true, true, true};
  Picos tick_ = 1;     // picoseconds per VCD time unit
  Picos written_ = 0;  // time of the last "#t" line, in ticks
  bool any_written_ = false;
};

}  // namespace mpc555
