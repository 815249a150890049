#include "trace/vcd_writer.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "models/board.hpp"

namespace mpc555 {

namespace {
// VCD identifiers of the four lines, in signal order.
constexpr const char* kIds[4] = {"!", "\"", "#", "$"};
}  // namespace

VcdWriter::VcdWriter(const std::string& path) : path_(path) {
  file_.reset(std::fopen(path.c_str(), "w"));
  if (!file_) throw std::runtime_error(path + ": cannot write the VCD: " + std::strerror(errno));
  put("$version mpc555-emu $end\n"
      "$timescale 1ps $end\n"
      "$scope module board $end\n"
      "$scope module sci1 $end\n"
      "$var wire 1 ! txd $end\n"
      "$var wire 1 \" rxd $end\n"
      "$upscope $end\n"
      "$scope module sci2 $end\n"
      "$var wire 1 # txd $end\n"
      "$var wire 1 $ rxd $end\n"
      "$upscope $end\n"
      "$upscope $end\n"
      "$enddefinitions $end\n"
      "#0\n"
      "$dumpvars\n1!\n1\"\n1#\n1$\n$end\n");
}

VcdWriter::~VcdWriter() {
  if (machine_) {
    machine_->bus().remove_observer(*this);
    machine_->board().sci(1).set_frame_handler(nullptr);
    machine_->board().sci(2).set_frame_handler(nullptr);
  }
  try {
    flush();
  } catch (...) {
    // A write error at the end has nobody left to tell.
  }
}

void VcdWriter::attach(Machine& machine) {
  machine_ = &machine;
  machine.bus().add_observer(*this);
  for (unsigned ch : {1u, 2u}) machine.board().sci(ch).set_frame_handler([this](const SciFrame& f) { on_frame(f); });
}

void VcdWriter::put(const std::string& text) {
  if (std::fputs(text.c_str(), file_.get()) < 0) {
    throw std::runtime_error(path_ + ": cannot write the VCD: " + std::strerror(errno));
  }
}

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
    if (!any_written_ || e.time != written_) {
      put("#" + std::to_string(e.time) + "\n");
      written_ = e.time;
      any_written_ = true;
    }
    put(std::string(e.level ? "1" : "0") + kIds[e.signal] + "\n");
  }
  if (time == kNever) std::fflush(file_.get());
}

}  // namespace mpc555
