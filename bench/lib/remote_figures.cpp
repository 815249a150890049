#include "remote_figures.hpp"

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>

#include "cpu/machine.hpp"
#include "files.hpp"
#include "gdb/packet.hpp"
#include "models/board.hpp"
#include "models/sci.hpp"
#include "monitor_figures.hpp"
#include "remote_link.hpp"
#include "report.hpp"
#include "terminal.hpp"

namespace mpc555::bench {

namespace {

constexpr double kPicos = 1e12;

// monitor-flash at its first prompt, and the link on its SCI2. Replies are
// looked at every frame, so a time taken is at most one frame late.
struct Booted {
  explicit Booted(std::shared_ptr<const Image> image) : terminal(std::make_unique<Machine>(std::move(image))) {
    terminal.m().reset();
    if (const auto out = terminal.read_until("> ", 500); !out.ok()) throw std::runtime_error("monitor " + out.failure);
    link.emplace(terminal.m(), 2000, 1);
  }
  std::string ask(const std::string& payload) {
    const std::string reply = link->request(payload);
    if (reply.empty() || reply[0] == '<' || reply[0] == 'E') {
      throw std::runtime_error(payload.substr(0, 12) + ": " + reply.substr(0, 60));
    }
    return reply;
  }
  support::Terminal terminal;
  std::optional<support::MachineLink> link;
};

RemoteTrip trip(Booted& b, const std::string& request) {
  Machine& m = b.terminal.m();
  RemoteTrip t;
  const Picos start = m.now();  // the request's start bit goes out at once on an idle line
  const std::string reply = b.ask(request);
  t.seconds = static_cast<double>(b.link->last_byte_at() - start) / kPicos;
  t.line_bytes = gdb::encode(request).size() + 1 + gdb::encode(reply).size();
  const Picos frame = b.link->frame_time();
  t.line_seconds = static_cast<double>(t.line_bytes * frame) / kPicos;
  t.rate = static_cast<double>(SciFrame::kBits) * kPicos / static_cast<double>(frame);
  return t;
}

}  // namespace

RemoteCode remote_code(const std::string& map_text) {
  RemoteCode c;
  std::istringstream in(map_text);
  std::string line, section;
  bool in_map = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Linker script and memory map")) in_map = true;
    if (!in_map) continue;
    std::istringstream words(line);
    std::string first, addr, size, object;
    words >> first;
    if (first.starts_with(".")) {
      section = first;  // the name, on its own line when long
      words >> addr >> size >> object;
    } else {
      addr = first;
      words >> size >> object;
    }
    if (object.find("/remote") == std::string::npos || !size.starts_with("0x")) continue;
    const auto bytes = static_cast<std::uint32_t>(std::stoul(size, nullptr, 16));
    if (section.starts_with(".text") || section.starts_with(".rodata") || section.starts_with(".sdata2")) {
      c.code += bytes;
    } else if (section.starts_with(".data") || section.starts_with(".sdata") || section.starts_with(".bss") ||
               section.starts_with(".sbss")) {
      c.data += bytes;
    }
  }
  return c;
}

RemoteTrips remote_trips(std::shared_ptr<const Image> monitor_flash) {
  Booted b(std::move(monitor_flash));
  b.ask("qSupported");
  RemoteTrips t;
  t.g = trip(b, "g");
  t.m1k = trip(b, "m3fd000,400");
  if (t.m1k.line_bytes < 2048) throw std::runtime_error("the m reply is shorter than 1 KiB");
  return t;
}

RemoteLoad remote_load(std::shared_ptr<const Image> monitor_flash) {
  Booted b(std::move(monitor_flash));
  Machine& m = b.terminal.m();
  const std::string supported = b.ask("qSupported");
  const std::size_t at = supported.find("PacketSize=");
  if (at == std::string::npos) throw std::runtime_error("no PacketSize in " + supported);
  const std::size_t packet_size = std::stoul(supported.substr(at + 11), nullptr, 16);
  constexpr std::uint32_t kFree = 0x3F9800, kFreeEnd = 0x3FF000;  // monitor-flash
  std::mt19937 random(555);
  std::vector<std::uint8_t> data(kFreeEnd - kFree);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  RemoteLoad r;
  m.set_notice_handler([&](Picos, std::string_view text) {
    if (text.find("overrun") != std::string_view::npos) ++r.overruns;
  });
  const Picos start = m.now();
  for (std::size_t done = 0; done < data.size();) {
    char head[32];
    std::size_t n = 0, escaped = 0;
    auto header = [&](std::size_t len) {
      return static_cast<std::size_t>(std::snprintf(head, sizeof head, "X%zx,%zx:", kFree + done, len));
    };
    // As many bytes as fit the announced size once escaped.
    while (done + n < data.size()) {
      const std::uint8_t c = data[done + n];
      const std::size_t cost = (c == '#' || c == '$' || c == '}' || c == '*') ? 2 : 1;
      if (header(n + 1) + escaped + cost > packet_size) break;
      escaped += cost;
      ++n;
    }
    header(n);
    const std::string payload = head + std::string(data.begin() + static_cast<long>(done),
                                                   data.begin() + static_cast<long>(done + n));
    b.ask(payload);
    r.line_bytes += gdb::encode(payload).size() + 1 + gdb::encode("OK").size();
    done += n;
  }
  r.seconds = static_cast<double>(b.link->last_byte_at() - start) / kPicos;
  m.set_notice_handler(nullptr);
  r.data_bytes = data.size();
  r.line_limit = kPicos / static_cast<double>(b.link->frame_time());
  std::vector<std::uint8_t> back(data.size());
  r.matches = m.read_memory(kFree, back) && back == data;
  return r;
}

RemoteStack remote_stack(std::shared_ptr<const Image> monitor_flash) {
  Booted b(std::move(monitor_flash));
  Machine& m = b.terminal.m();
  const std::uint32_t top = m.addr_of("__SP_INIT"), bottom = m.addr_of("__SP_END");
  std::uint32_t lowest = top;
  m.set_ram_write_hook([&](std::uint32_t, std::uint32_t addr, unsigned) {
    if (addr >= bottom && addr < top) lowest = std::min(lowest, addr);
  });
  b.ask("qSupported:multiprocess+;swbreak+");
  b.ask("?");
  const std::string regs = b.ask("g");
  b.ask("G" + regs);
  b.ask("p40");
  b.ask("m3fd000,400");
  // nop; b .-4 at the load area, a breakpoint on the branch, run to it and step.
  b.ask("M3fd000,8:600000004bfffffc");
  b.ask("X3fd100,4:}#$*");  // each escaped on the line
  b.ask("P40=003fd000");
  b.ask("Z0,3fd004,4");
  const std::string hit = b.ask("c");
  if (!hit.starts_with("T05")) throw std::runtime_error("c: " + hit.substr(0, 40));
  b.ask("z0,3fd004,4");
  b.ask("s");
  b.link->send_raw("$m3fd000,4#00");  // a bad checksum, asked again
  b.link->send(std::string(2000, 'm'));  // past the buffer
  b.link->silence();
  b.ask("D");
  m.set_ram_write_hook(nullptr);
  return {top - lowest, top - bottom};
}

void report_remote(Report& report, const std::string& build) {
  const std::string images = build + "/images/";
  try {
    const RemoteCode c = remote_code(support::read_file(images + "monitor-flash.map"));
    report.plain("remote.stub_code_bytes", c.code, "B",
                 "monitor-flash: code and constants of the stub's object files (remote*.cpp), from the linker's map");
    report.plain("remote.stub_data_bytes", c.data, "B", "their data and zeroed data in SRAM, the packet buffer included");
  } catch (const std::exception& e) {
    report.plain("remote.stub_code_bytes", std::nullopt, "", std::string("not measured: ") + e.what());
  }
  auto load_image = [&] { return std::make_shared<const Image>(Image::load(images + "monitor-flash.elf")); };
  try {
    const RemoteTrips t = remote_trips(load_image());
    const auto rate = std::to_string(static_cast<long>(t.g.rate + 0.5));
    auto trip = [&](const std::string& key, const RemoteTrip& r, const std::string& what) {
      const std::string bytes = std::to_string(r.line_bytes);
      report.plain(key + "_ms", r.seconds * 1e3, "ms",
                   what + ", virtual time from the request's first start bit to the reply's last stop bit at " + rate +
                       " Bd (looked at every frame)", 2);
      report.plain(key + "_line_ms", r.line_seconds * 1e3, "ms",
                   "the line's least for it: " + bytes + " bytes (request, '+', reply) x 10 bits / " + rate + " Bd", 2);
      report.at_most(key + "_over_line", r.seconds / r.line_seconds, 1.05, "",
                     "the round trip over the line's least: the stub's own work between the frames", 3);
    };
    trip("remote.g_round_trip", t.g, "a g packet (824 register digits)");
    trip("remote.m1k_round_trip", t.m1k, "m of 1 KiB of the load area (2048 digits)");
  } catch (const std::exception& e) {
    report.plain("remote.g_round_trip_ms", std::nullopt, "", std::string("not measured: ") + e.what());
  }
  try {
    const RemoteLoad l = remote_load(load_image());
    const std::string how = "monitor-flash, all " + std::to_string(l.data_bytes) + " free SRAM bytes of random data "
                            "as gdb's load sends them: X packets as long as PacketSize allows, each after the reply "
                            "to the one before";
    report.plain("remote.load.data_bytes_per_s", l.data_bytes / l.seconds, "B/s", how, 1);
    report.at_least("remote.load.line_use", l.line_bytes / l.seconds / l.line_limit, 0.95, "",
                    "the same load: line bytes (packets, acks, replies) a second over the " +
                        std::to_string(static_cast<long>(l.line_limit)) + " B/s the line carries", 3);
    report.at_most("remote.load.overruns", l.overruns, 0, "", "receiver overruns over the load (SCI model notices)");
    report.at_least("remote.load.matches", l.matches ? 1 : 0, 1, "", "the free SRAM holds the data afterwards");
  } catch (const std::exception& e) {
    report.plain("remote.load.data_bytes_per_s", std::nullopt, "", std::string("not measured: ") + e.what());
  }
  try {
    const RemoteStack st = remote_stack(load_image());
    report.at_most("remote.stack_worst_bytes", st.worst, st.size, "B",
                   "lowest SRAM store below __SP_INIT over a link session of every served packet, a breakpoint hit, "
                   "a step, a bad checksum and a packet past the buffer (RAM write hook); target: the stack's size");
    const auto irq = Image::load(images + "example-irq.elf").find("(anonymous namespace)::on_interrupt");
    if (!irq) throw std::runtime_error("no handler in example-irq.elf");
    const MonitorStack commands = monitor_stack(load_image(), support::read_file(images + "example-app.srec"),
                                                support::read_file(images + "example-irq.srec"), irq->addr);
    report.plain("remote.stack_beyond_commands_bytes", static_cast<double>(st.worst) - commands.worst, "B",
                 "the link session's deepest stack less that of monitor.monitor-flash.stack_worst_bytes' session of "
                 "every command: what serving gdb adds at the deepest");
  } catch (const std::exception& e) {
    report.plain("remote.stack_worst_bytes", std::nullopt, "", std::string("not measured: ") + e.what());
  }
}

}  // namespace mpc555::bench
