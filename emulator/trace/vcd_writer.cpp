#include "trace/vcd_writer.hpp"

#include <algorithm>
#include <iterator>

#include "models/board.hpp"

namespace mpc555 {

namespace {
// VCD identifiers and wire names of the four lines, in signal order. The
// names are unique in the file: viewers and decoders that flatten scopes
// still tell the channels apart.
constexpr const char* kIds[4] = {"!", "\"", "#", "$"};
constexpr const char* kNames[4] = {"sci1_txd", "sci1_rxd", "sci2_txd", "sci2_rxd"};

std::string timescale_text(Picos tick) {
  static constexpr const char* kUnits[] = {"ps", "ns", "us", "ms", "s"};
  unsigned unit = 0;
  while (tick >= 1000 && unit + 1 < std::size(kUnits)) {
    tick /= 1000;
    ++unit;
  }
  return std::to_string(tick) + kUnits[unit];
}
}  // namespace

Picos VcdWriter::tick_for(Picos period) {
  Picos exact = 1;
  while (period % (exact * 10) == 0 && exact * 10 <= period) exact *= 10;
  // No power of ten down to 1 ns divides it (an odd oscillator): ticks of
  // at most a tenth of the period and at most 1 ns, each edge rounded to
  // the nearest, keep the edges in order and within half a tick.
  Picos coarse = 1;
  while (coarse < 1000 && coarse * 100 <= period) coarse *= 10;
  return std::max(exact, coarse);
}

VcdWriter::VcdWriter(const std::string& path) : file_(path, "the VCD") {}

VcdWriter::~VcdWriter() {
  if (machine_) {
    machine_->bus().remove_observer(*this);
    machine_->board().sci(1).set_frame_handler(nullptr);
    machine_->board().sci(2).set_frame_handler(nullptr);
  }
  try {
    if (!closed_) flush();
  } catch (...) {
    // A write error at the end has nobody left to tell.
  }
}

void VcdWriter::attach(Machine& machine) {
  machine_ = &machine;
  const Clock& clock = machine.board().clock();
  tick_ = tick_for(clock.cycle());
  std::string header = "$version mpc555-emu $end\n"
                       "$comment system clock " + std::to_string(clock.system_hz()) + " Hz at the start $end\n"
                       "$timescale " + timescale_text(tick_) + " $end\n"
                       "$scope module board $end\n";
  for (unsigned i = 0; i < 4; ++i) header += std::string("$var wire 1 ") + kIds[i] + " " + kNames[i] + " $end\n";
  put(header + "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n1#\n1$\n$end\n");
  machine.bus().add_observer(*this);
  for (unsigned ch : {1u, 2u}) machine.board().sci(ch).set_frame_handler([this](const SciFrame& f) { on_frame(f); });
}

void VcdWriter::put(const std::string& text) { file_.write(text); }

void VcdWriter::on_frame(const SciFrame& f) {
  const unsigned signal = (f.channel - 1) * 2 + (f.line == SciFrame::Line::Rx ? 1 : 0);
  for (unsigned bit = 0; bit < SciFrame::kBits; ++bit) {
    edges_.push(Edge{f.start + bit * f.bit_time, signal, f.level(bit), seq_++});
  }
}

void VcdWriter::on_access(const BusEvent& e) { flush(e.time); }

void VcdWriter::flush(Picos time) {
  while (!edges_.empty() && edges_.top().time <= time) {
    const Edge e = edges_.top();
    edges_.pop();
    if (level_[e.signal] == e.level) continue;
    level_[e.signal] = e.level;
    const Picos ticks = (e.time + tick_ / 2) / tick_;
    if (!any_written_ || ticks != written_) {
      put("#" + std::to_string(ticks) + "\n");
      written_ = ticks;
      any_written_ = true;
    }
    put(std::string(e.level ? "1" : "0") + kIds[e.signal] + "\n");
  }
  if (time == kNever) file_.flush();
}

void VcdWriter::close() {
  flush();
  file_.close();
  closed_ = true;
}

}  // namespace mpc555
