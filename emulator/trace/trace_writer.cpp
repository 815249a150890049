/*
 * Turns bus accesses, idle skips and notices into lines of text, in the format fixed at
 * construction. Once attach() has registered the writer, the machine's callbacks drive it: each
 * handler builds its whole line with the helpers below and passes it to line(), which writes to
 * the checked file. The machine must outlive an attached writer, since the destructor unregisters
 * through the stored pointer.
 */
#include "trace/trace_writer.hpp"

#include <cstdio>

namespace mpc555 {

namespace {

// For these names addr holds an SPR number, shown in decimal, instead of a bus address.
bool is_spr(const BusEvent& e) { return e.name == "IMMR" || e.name == "BBCMCR"; }

// Integer arithmetic keeps every picosecond: 14751800000 gives 14751 and remainder 800000, so
// "14751.800000". The zero padding matters, as a remainder of 5 must read ".000005".
std::string time_us(Picos t) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(t / 1'000'000),
                static_cast<unsigned long long>(t % 1'000'000));
  return text;
}

std::string hex(std::uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(v));
  return text;
}

const char* status_text(Access a) {
  switch (a) {
    case Access::BusError: return "bus-error";
    case Access::WidthFault: return "width-fault";
    case Access::Ok: break;
  }
  return "";
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string table_row(const BusEvent& e) {
  char text[160];
  const std::string addr = is_spr(e) ? "spr" + std::to_string(e.addr) : hex(e.addr, 8);
  std::snprintf(text, sizeof text, "%14s  %s  %c  %-10s  %u  %s  %s", time_us(e.time).c_str(), hex(e.pc, 8).c_str(),
                e.write ? 'W' : 'R', addr.c_str(), e.width, hex(e.value, 8).c_str(),
                e.name.empty() ? "-" : std::string(e.name).c_str());
  std::string row = text;
  // Appended outside the fixed buffer, so a long register name cut off by snprintf cannot cost the
  // row its status.
  if (e.status != Access::Ok) row += std::string("  ") + status_text(e.status);
  return row;
}

std::string json_object(const BusEvent& e) {
  std::string s = "{\"t_ps\":" + std::to_string(e.time) + ",\"pc\":\"" + hex(e.pc, 8) + "\",\"rw\":\"" +
                  (e.write ? "W" : "R") + "\",";
  s += is_spr(e) ? "\"spr\":" + std::to_string(e.addr) : "\"addr\":\"" + hex(e.addr, 8) + "\"";
  s += ",\"width\":" + std::to_string(e.width) + ",\"value\":\"" + hex(e.value, 8) + "\",\"reg\":" +
       json_string(e.name);
  if (e.status != Access::Ok) s += std::string(",\"status\":\"") + status_text(e.status) + "\"";
  return s + "}";
}

}  // namespace

TraceWriter::TraceWriter(const std::string& path, Format format) : file_(path, "the trace"), format_(format) {
  if (format_ == Format::Table) {
    line("#       time_us  pc          rw addr        w  value       register  [status]");
  }
}

TraceWriter::~TraceWriter() {
  // The callbacks hold this object's address, so they must go before it does. Without attach()
  // there is nothing to undo.
  if (machine_) {
    machine_->bus().remove_observer(*this);
    machine_->set_skip_observer(nullptr);
    machine_->set_notice_handler(nullptr);
  }
}

TraceWriter::Format TraceWriter::format_for(const std::string& path) {
  auto ends_with = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    for (std::size_t i = 0, at = path.size() - suffix.size(); i < suffix.size(); ++i) {
      const char c = path[at + i];
      // Only the path's letters are lowered, so suffixes must be given in lower case. "RUN.JSON"
      // is compared from index 3, 8 characters less 5.
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
    }
    return true;
  };
  return ends_with(".jsonl") || ends_with(".json") ? Format::Json : Format::Table;
}

void TraceWriter::attach(Machine& machine) {
  machine_ = &machine;
  machine.bus().add_observer(*this);
  machine.set_skip_observer([this](const IdleSkip& s) { on_skip(s); });
  machine.set_notice_handler([this](Picos t, std::string_view text) { on_notice(t, text); });
}

void TraceWriter::line(const std::string& text) {
  file_.write(text);
  file_.write("\n");
}

void TraceWriter::on_access(const BusEvent& e) { line(format_ == Format::Table ? table_row(e) : json_object(e)); }

void TraceWriter::on_skip(const IdleSkip& s) {
  if (format_ == Format::Table) {
    std::string text = "# idle: " + std::to_string(s.passes) + " passes x " + std::to_string(s.pass_instructions) +
                       " instructions (" + time_us(s.pass_time) + " us) from " + time_us(s.start) + " us:";
    for (const BusEvent& e : s.pass) {
      // Two digits per byte of access width: a 2-byte 0x1A0 prints as 0x01A0.
      text += std::string(" ") + (e.write ? "W " : "R ") + std::string(e.name.empty() ? "-" : e.name) + "=" +
              hex(e.value, e.width * 2);
    }
    line(text);
    return;
  }
  std::string text = "{\"t_ps\":" + std::to_string(s.start) + ",\"idle\":{\"passes\":" + std::to_string(s.passes) +
                     ",\"pass_instructions\":" + std::to_string(s.pass_instructions) +
                     ",\"pass_ps\":" + std::to_string(s.pass_time) + ",\"pass\":[";
  for (std::size_t i = 0; i < s.pass.size(); ++i) {
    if (i) text += ",";
    // The pass's accesses are nested as full objects, keeping the skip on one line.
    text += json_object(s.pass[i]);
  }
  line(text + "]}}");
}

void TraceWriter::on_notice(Picos t, std::string_view text) {
  if (format_ == Format::Table) {
    line("# note " + time_us(t) + ": " + std::string(text));
  } else {
    line("{\"t_ps\":" + std::to_string(t) + ",\"note\":" + json_string(text) + "}");
  }
}

void TraceWriter::flush() { file_.flush(); }

// The observers stay registered, so an access reported after this throws from write(): close once
// the machine has stopped running.
void TraceWriter::close() { file_.close(); }

}  // namespace mpc555
