/*
 * Drives the monitor images through an emulated serial terminal and reports their size, stack
 * depth, load speed, handling of pasted lines and debug timing. Sizes come from the image's
 * symbols and segments and from the link map; the other figures come from typed commands, with the
 * prompt marking the end of each, while write hooks, bus observers and frame handlers watch the
 * machine. Each of these measurements makes its own terminal, which is at the first prompt once
 * constructed. Hooks and handlers refer to local variables and are taken off before those go. The
 * report runs its groups in separate try blocks, so a failure in one becomes a "not measured"
 * entry and the later ones still run.
 */
#include "monitor_figures.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cpu/machine.hpp"
#include "files.hpp"
#include "models/board.hpp"
#include "models/sci.hpp"
#include "report.hpp"
#include "terminal.hpp"

namespace mpc555::bench {

namespace {

// The load observer tells a status poll from a data read by these two bus addresses.
constexpr std::uint32_t kSc1sr = 0x30500C, kSc1dr = 0x30500E;
// The end is exclusive: 0x3FF000 - 0x3F9800 is 0x5800, or 22,528 bytes. The c command in
// monitor_load repeats this range as text and has to change with it.
constexpr std::uint32_t kFree = 0x3F9800, kFreeEnd = 0x3FF000;  // monitor-flash

// The monitor at its first prompt, on the shared terminal; a read that
// fails is an error of the figure.
class Terminal {
 public:
  // Reset and the wait for the prompt belong to construction, so callers can type at once. A
  // monitor that shows no prompt within the 500 frames allowed makes the constructor throw.
  explicit Terminal(std::shared_ptr<const Image> image) : t_(std::make_unique<Machine>(std::move(image))) {
    m().reset();
    until("> ", 500);
  }
  Machine& m() { return t_.m(); }
  Picos frame() const { return t_.frame_time(); }
  void send(const std::string& bytes, bool paced = true) { t_.send(bytes, paced); }
  // Runs the machine until the marker appears or the frame budget is spent. Failure becomes an
  // exception whose text is cut to 300 characters, since it ends up in a report line.
  std::string until(const std::string& marker, std::uint64_t frames = 20000) {
    support::Terminal::Output out = t_.read_until(marker, frames);
    if (!out.ok()) throw std::runtime_error("monitor " + out.failure.substr(0, 300));
    return std::move(out.text);
  }
  // The marker includes the line break before the prompt, so a "> " inside a line of output does
  // not end the wait early.
  std::string type(const std::string& line) {
    send(line + "\r");
    return until("\r\n> ");
  }

 private:
  support::Terminal t_;
};

}  // namespace

// Adds up symbol sizes per module and segment sizes for the whole image. The address 0x3FF000
// divides code from data: what lies at or above it is not counted, except that main counts
// wherever it is.
MonitorCode monitor_code(const Image& image) {
  MonitorCode c;
  for (const Symbol& s : image.symbols()) {
    if (s.name.starts_with("serial::") && s.addr < 0x3FF000) c.module_serial += s.size;  // code, not globals
    if ((s.name.starts_with("monitor::") && s.addr < 0x3FF000) || s.name == "main") c.module_monitor += s.size;
  }
  for (const Segment& seg : image.segments())
    if (seg.addr < 0x3FF000) c.image += static_cast<std::uint32_t>(seg.bytes.size());
  return c;
}

// Reads the link map line by line and keeps the last section name seen, so that a size on the
// following line still finds its section. Sections that are neither code, constants nor data, such
// as debug information, add to neither sum.
ObjectBytes bytes_from_objects(const std::string& map_text, const std::vector<std::string>& objects) {
  // An input section's line is " NAME ADDR SIZE FILE", or NAME alone on one
  // line and "ADDR SIZE FILE" on the next when the name is long.
  std::istringstream in(map_text);
  ObjectBytes b;
  std::string name;
  bool in_map = false;
  for (std::string line; std::getline(in, line);) {
    // Nothing before this heading counts: a GNU ld map lists discarded sections there, in the same
    // form as the linked ones.
    in_map = in_map || line.starts_with("Linker script and memory map");
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!in_map || w.empty()) continue;
    if (w[0].starts_with(".")) name = w[0];
    // The size is the word before the file name. A long name followed by "0x3f8000 0x24 a.obj"
    // gives three words, and 0x24 adds 36 bytes; with the name on the same line there are four.
    if ((w.size() != 3 && w.size() != 4) || !w[w.size() - 2].starts_with("0x")) continue;
    // Objects are matched by the end of the path, so the caller names them without the build
    // directory.
    const bool ours = std::any_of(objects.begin(), objects.end(), [&](const std::string& o) { return w.back().ends_with(o); });
    if (!ours) continue;
    const auto size = static_cast<std::uint32_t>(std::stoul(w[w.size() - 2], nullptr, 16));
    // .sdata2 holds constants and also begins with ".sdata", so it has to be tested here, before
    // the data branch would take it.
    if (name.starts_with(".text") || name.starts_with(".rodata") || name.starts_with(".abs") || name.starts_with(".sdata2")) {
      b.code += size;
    } else if (name.starts_with(".data") || name.starts_with(".sdata") || name.starts_with(".bss") ||
               name.starts_with(".sbss")) {
      b.data += size;
    }
  }
  return b;
}

// One long session in which a write hook records the lowest store in each stack region. Every step
// leaves the monitor at a prompt for the next, and the order matters: the second stack comes into
// play only while a stopped program occupies the first.
MonitorStack monitor_stack(std::shared_ptr<const Image> monitor, const std::string& example_srec,
                           const std::string& example_irq_srec, std::uint32_t irq_handler) {
  Terminal t(monitor);
  Machine& m = t.m();
  const std::uint32_t top = m.addr_of("__SP_INIT"), bottom = m.addr_of("__SP_END");
  MonitorStack s;
  std::uint32_t spare = 0;
  // An image without the second stack is measured on the first alone; the steps with the interrupt
  // example are then left out.
  if (m.image().find("monitor::spare_stack")) {
    s.has_spare = true;
    spare = m.addr_of("monitor::spare_stack");
  }
  constexpr std::uint32_t kSpareSize = 512;  // SPARE_STACK_SIZE in firmware/monitor/frame.hpp
  // Both marks start at the top of their region, so a region without stores gives a depth of 0.
  std::uint32_t lowest = top, spare_lowest = spare + kSpareSize;
  m.set_ram_write_hook([&](std::uint32_t, std::uint32_t addr, unsigned) {
    // Only stores within the stack region count, so other SRAM traffic such as loaded data does
    // not move the mark.
    if (addr >= bottom && addr < top) lowest = std::min(lowest, addr);
    if (addr >= spare && addr < spare + kSpareSize) spare_lowest = std::min(spare_lowest, addr);
  });
  const std::uint32_t free = m.addr_of("__LOAD_START");
  char line[64];
  // Every command but g, which goes on with a stopped program.
  auto commands = [&] {
    // Malformed commands are in the list because the error paths use stack as well, and 0x7F and
    // 0x15 go through line editing. The literal before "20" is split because a hex escape would
    // otherwise take in those two digits.
    for (const char* cmd : {"h", "i", "d 0 40", "d", "d.h 305008 4", "d.w 3f9800 20", "m 3fe000 1 2 3", "m.w 3fe000 1",
                            "f 3fe000 100 5a", "c 0 100", "x", "d 12g", "m 0 1", "l x", "d 3fd000 10\x7f\x7f" "20",
                            "xyz\x15i", "r", "r xer 0", "b 3fe800", "b", "bc 3fe800", "bc", std::string(130, 'd').c_str()})
      t.type(cmd);
    // Covers everything from the load start up to 0x3FF000: with a start of 0x3F9800 the line
    // reads "c 3f9800 5800".
    std::snprintf(line, sizeof line, "c %x %x", free, 0x3FF000 - free);
    t.type(line);
    t.send("d 0 70000\r\x03");  // the Ctrl-C comes paced, in the first line
    t.until("\r\n> ");
  };
  // The file goes out only after the monitor has announced that it is ready for records; bytes
  // sent sooner would not reach the loader as records.
  auto load = [&](const std::string& file, bool paced) {
    t.send("l\r");
    t.until("abandons\r\n");
    t.send(file, paced);
    t.until("\r\n> ");
  };
  commands();
  t.type("g");
  // Loads: the longest records, one without end record, and the example.
  const std::string longest = "S3FF003FE000" + std::string(2 * 250, '0') + "E1\r\n";
  // The count FF stands for 4 address bytes, 250 data bytes and the checksum. FF + 3F + E0 is 21E,
  // and the complement of its low byte 1E is the closing E1.
  for (const std::string& file : {longest + "S7050000000000FA\r\n", longest}) load(file, false);
  // Loaded last, so the example is what the following g enters, not the zero bytes of the test
  // records.
  load(example_srec, true);
  const std::uint32_t program = 0x3FD000;  // the example program's entry
  t.send("g\r");
  m.add_breakpoint(program);
  // r1 where `at` is reached next: in use from `stack_top` down.
  auto in_use_at = [&](std::uint32_t at, std::uint32_t stack_top, const char* what) {
    // Runs to the address with a temporary breakpoint and reads r1, the stack pointer of the
    // PowerPC ABI. The stack grows down, so the top less r1 is the number of bytes in use. The
    // breakpoint goes again, or later passes over the address would stop the machine in the middle
    // of a terminal wait.
    m.add_breakpoint(at);
    RunLimits limits;
    limits.max_instructions = 10'000'000;
    const StopInfo stop = m.run(limits);
    if (stop.reason != StopReason::Breakpoint) throw std::runtime_error(std::string(what) + ": " + stop.message);
    m.remove_breakpoint(at);
    return stack_top - m.gpr(1);
  };
  s.at_program = in_use_at(program, top, "g did not reach the example");
  // Lets the example finish and return to the prompt before anything else is typed.
  t.until("\r\n> ");
  if (s.has_spare) {
    load(example_irq_srec, true);
    t.send("g\r");
    // Here the top is that of the second stack, on which the monitor calls the handler.
    s.spare_at_handler = in_use_at(irq_handler, spare + kSpareSize, "example-irq's handler not called");
    t.until("q returns\r\n");
    t.send("a");
    t.until("a\r\n");
    t.send("\x03");
    // Without a stopped program the commands below would run on the first stack again, and the
    // second one's figure would miss them.
    if (t.until("\r\n> ").find("stopped at") == std::string::npos) throw std::runtime_error("example-irq not stopped");
    commands();  // on the second stack, the program's on the first
    t.type("s");
    t.send("g\r");
    t.until("g\r\n");
    t.send("bq");  // after g: keys typed ahead wait for the next receive interrupt
    // The return value proves that the program went on after the stop and ended by itself, so the
    // resume path is part of the figure.
    if (t.until("\r\n> ").find("returned 00000002") == std::string::npos) throw std::runtime_error("example-irq: no return");
  }
  m.set_ram_write_hook(nullptr);
  s.worst = top - lowest;
  // For example, a lowest store 200 bytes below the end of the region gives 200.
  s.spare_worst = spare + kSpareSize - spare_lowest;
  return s;
}

// Fills the free SRAM through the l command at full line rate and checks the timing byte by byte.
// The end of each received frame is paired by index with the read of the data register that took
// the byte, so both lists must start at the same byte and stay equally long.
MonitorLoad monitor_load(std::shared_ptr<const Image> monitor_flash, const std::string& objcopy,
                         const std::string& work_dir) {
  std::vector<std::uint8_t> data(kFreeEnd - kFree);
  // The fixed seed gives the same data, and so the same records, on every run; mt19937's sequence
  // is laid down by the standard.
  std::mt19937 rng(961);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  namespace fs = std::filesystem;
  fs::create_directories(work_dir);
  const fs::path bin = fs::path(work_dir) / "free-sram.bin", srec = fs::path(work_dir) / "free-sram.srec";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // objcopy reads it.
  std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
  char cmd[1024];
  // S3 records carry a four-byte address. With 32 data bytes a line is 80 characters including CR
  // LF, and the 22,528 bytes take 704 such lines.
  std::snprintf(cmd, sizeof cmd, "%s -I binary -O srec --change-addresses 0x%X --srec-len=32 --srec-forceS3 '%s' '%s'",
                objcopy.c_str(), kFree, bin.c_str(), srec.c_str());
  if (std::system(cmd) != 0) throw std::runtime_error(std::string("failed: ") + cmd);
  const std::string file = support::read_file(srec.string());

  Terminal t(monitor_flash);
  Machine& m = t.m();
  MonitorLoad r;
  std::vector<Picos> ends, reads;
  Picos busiest = 0;
  // True at first, so that a status poll before any data read does not look at the back of the
  // empty list.
  bool polled = true;
  struct Observer : BusObserver {
    std::function<void(const BusEvent&)> f;
    void on_access(const BusEvent& e) override { f(e); }
  } observer;
  // Notes every read of the data register. The first status poll after it ends the monitor's work
  // on that byte, and the longest such stretch is kept; further polls are mere waiting and are
  // skipped until the next data read.
  observer.f = [&](const BusEvent& e) {
    if (e.write) return;
    if (e.addr == kSc1dr) {
      reads.push_back(e.time);
      polled = false;
    } else if (e.addr == kSc1sr && !polled) {
      busiest = std::max(busiest, e.time - reads.back());
      polled = true;
    }
  };
  // The monitor's own output also passes here as frames, and only received ones pair with reads.
  m.board().sci(1).set_frame_handler([&](const SciFrame& f) {
    if (f.line == SciFrame::Line::Rx) ends.push_back(f.end());
  });
  m.set_notice_handler([&](Picos, std::string_view text) {
    if (text.find("overrun") != std::string_view::npos) ++r.overruns;
  });
  t.send("l\r");
  t.until("abandons\r\n");
  // Drops the frames of the l command itself. The observer is attached only after this, so frames
  // and reads both begin with the first byte of the file.
  ends.clear();
  m.bus().add_observer(observer);
  t.send(file, false);
  // The budget of two frames per byte leaves room for the reply after the transfer, which alone
  // takes one frame per byte.
  const std::string out = t.until("\r\n> ", 2 * file.size());
  m.bus().remove_observer(observer);
  m.board().sci(1).set_frame_handler(nullptr);
  m.set_notice_handler(nullptr);
  if (out.find("loaded ") == std::string::npos) throw std::runtime_error("load failed: " + out);
  // A lost byte or an extra read would shift every later pair and make the waits meaningless. The
  // check also ensures that front() and back() below have an element.
  if (ends.empty() || reads.size() != ends.size()) throw std::runtime_error("frames and reads do not pair up");

  // Clocks per picosecond, not per second: at 40 MHz it is 0.00004, so 1,000,000 ps come to 40
  // clocks.
  const double hz = static_cast<double>(m.system_hz()) / kPicosPerSecond;
  Picos worst = 0;
  // The last byte is left out, as no further frame follows that could overrun it.
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) worst = std::max(worst, reads[i] - ends[i]);
  r.data_bytes = data.size();
  r.line_bytes = file.size();
  // The stored times are frame ends, so one frame time is taken off the first to count from its
  // start bit.
  r.seconds = static_cast<double>(ends.back() - (ends.front() - t.frame())) / kPicosPerSecond;
  r.worst_wait_clocks = static_cast<double>(worst) * hz;
  r.busiest_clocks = static_cast<double>(busiest) * hz;
  r.frame_clocks = static_cast<double>(t.frame()) * hz;
  char want[16];
  // Eight upper-case digits with leading zeros, to be found as text in the monitor's reply.
  std::snprintf(want, sizeof want, "%08lX", crc32(0L, data.data(), static_cast<uInt>(data.size())));
  r.crc_matches = t.type("c 3f9800 5800").find(want) != std::string::npos;
  fs::remove(bin);
  fs::remove(srec);
  return r;
}

// Runs the same command lines twice from one snapshot, first typed with a wait for each prompt,
// then sent as a block, and compares the complete outputs.
MonitorPaste monitor_paste(std::shared_ptr<const Image> monitor_flash) {
  Terminal t(std::move(monitor_flash));
  // Taken at the first prompt, before any line has changed memory, so both runs start from the
  // same state.
  const auto ready = t.m().snapshot();
  std::vector<std::string> lines;
  // Each line writes one word: i = 5 gives "m.w 3fa814 cafe0005".
  for (unsigned i = 0; i < 32; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "m.w %x cafe%04x", 0x3FA800 + 4 * i, i);
    lines.push_back(line);
  }
  // The length 80 is hexadecimal, 128 bytes, which is exactly the 32 words written above. Any lost
  // or altered write therefore shows in the dump and the checksum.
  lines.insert(lines.end(), {"d.w 3fa800 80", "c 3fa800 80", "i"});
  MonitorPaste r;
  std::string typed, block;
  for (const std::string& line : lines) {
    typed += t.type(line);
    block += line + "\r";
  }
  t.m().restore(*ready);
  t.m().set_notice_handler([&](Picos, std::string_view text) {
    if (text.find("overrun") != std::string_view::npos) ++r.overruns;
  });
  t.send(block, false);
  // The block gives no pause to wait for, so the last 40 characters of the typed output mark its
  // end. If they do not come within the budget, until throws; a difference further up leads to a
  // false comparison instead.
  const std::string pasted = t.until(typed.substr(typed.size() - 40), 20 * typed.size());
  t.m().set_notice_handler(nullptr);
  r.block_bytes = block.size();
  r.lines = static_cast<unsigned>(lines.size());
  r.same_as_typed = pasted == typed;
  return r;
}

// Times the g and s commands on the host clock. The figures include the emulation of the typed
// line and its reply, not just the exception handling.
MonitorDebug monitor_debug(std::shared_ptr<const Image> monitor_flash) {
  Terminal t(std::move(monitor_flash));
  // addi r3,r3,1; b .-4: a breakpoint on the addi is hit once a round.
  t.type("m.w 3fd000 38630001 4bfffffc");
  t.type("b 3fd000");
  // The first stop comes before the timing, so that each timed g starts from the breakpoint.
  if (t.type("g 3fd000").find("breakpoint at 003FD000") == std::string::npos) throw std::runtime_error("no breakpoint hit");
  MonitorDebug d;
  d.rounds = 50;
  // Every round has to show the expected reply, or the mean would include commands that did
  // something else. The total is divided by the number of rounds: 100 ms over 50 rounds is 2 ms.
  auto time_of = [&](const char* line, const char* reply) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < d.rounds; ++i) {
      if (t.type(line).find(reply) == std::string::npos) throw std::runtime_error(std::string(line) + ": no " + reply);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / d.rounds;
  };
  d.breakpoint_ms = time_of("g", "breakpoint at 003FD000");
  // Steps alternate between the two words of the loop, so the reply is matched only up to the
  // digits that 003FD000 and 003FD004 share.
  d.step_ms = time_of("s", "pc  003FD0");
  return d;
}

// Writes the figures of both images, then those measured on monitor-flash alone. `build` holds the
// images and link maps, while `out` takes the working files of the load.
void report_monitor(Report& report, const std::string& build, const std::string& objcopy, const std::string& out) {
  const std::string images = build + "/images/";
  auto load_image = [](const std::string& p) { return std::make_shared<const Image>(Image::load(p)); };
  for (const char* name : {"monitor-flash", "monitor-ram"}) {
    const std::string key = std::string("monitor.") + name;
    std::shared_ptr<const Image> image;
    try {
      image = load_image(images + name + ".elf");
      const MonitorCode c = monitor_code(*image);
      report.plain(key + ".image_code_bytes", c.image, "B", "loaded bytes below the SRAM data (code, constants, start-up)");
      report.plain(key + ".module_monitor_bytes", c.module_monitor, "B",
                   "symbol sizes of monitor:: functions and named constants and main (string literals not counted)");
      report.plain(key + ".module_serial_bytes", c.module_serial, "B", "symbol sizes of the serial:: functions, beside it");
      // Only this image has its link map read for the size of the catching code.
      if (std::string(name) == "monitor-flash") {
        const ObjectBytes b = bytes_from_objects(support::read_file(images + name + ".map"),
                                                 {"monitor/vectors.S.obj", "monitor/catch.S.obj", "monitor/caught.cpp.obj",
                                                  "monitor/registers.cpp.obj", "monitor/breaks.cpp.obj"});
        const std::string what = "the vector slots, the exception entry, the catching, r, s, b and bc (vectors.S, "
                                 "catch.S, caught.cpp, registers.cpp and breaks.cpp in the link map)";
        report.plain(key + ".catch_code_bytes", b.code, "B", "of the image's code and constants: " + what);
        report.plain(key + ".catch_data_bytes", b.data, "B",
                     "data and bss of the same (the saved registers, the second stack, the breakpoints)");
      }
    } catch (const std::exception& e) {
      report.plain(key + ".image_code_bytes", std::nullopt, "", std::string("not measured: ") + e.what());
      // Without an image or its sizes the stack measurement is passed over, and the loop goes on
      // with the next image.
      continue;
    }
    try {
      // The handler's address comes from the example's ELF file, because the S-records that are
      // loaded carry no symbols.
      const auto irq = load_image(images + "example-irq.elf")->find("(anonymous namespace)::on_interrupt");
      if (!irq) throw std::runtime_error("no handler in example-irq.elf");
      const MonitorStack st = monitor_stack(image, support::read_file(images + "example-app.srec"),
                                            support::read_file(images + "example-irq.srec"), irq->addr);
      // The limit is the size of the stack region, so a figure of 512 means that it was used to
      // its last byte.
      report.at_most(key + ".stack_worst_bytes", st.worst, 512, "B",
                     "lowest SRAM store below __SP_INIT over every command, a load and g of the example programs "
                     "(RAM write hook)");
      report.plain(key + ".stack_at_program_bytes", st.at_program, "B",
                   "stack in use when g enters a loaded program; the rest of the 512 bytes is the program's");
      if (st.has_spare) {
        report.at_most(key + ".spare_stack_worst_bytes", st.spare_worst, 512, "B",
                       "lowest store into the second stack (monitor::spare_stack) while the first holds a stopped "
                       "program: example-irq's handler, a Ctrl-C stop, every command again, s and g on (RAM write hook)");
        report.plain(key + ".spare_stack_at_handler_bytes", st.spare_at_handler, "B",
                     "second stack in use when the monitor calls a program's interrupt handler (example-irq's, "
                     "its r1 on entry); the rest of the 512 bytes is the handler's");
      }
    } catch (const std::exception& e) {
      report.plain(key + ".stack_worst_bytes", std::nullopt, "", std::string("not measured: ") + e.what());
    }
  }
  try {
    const MonitorDebug d = monitor_debug(load_image(images + "monitor-flash.elf"));
    const std::string how = "host time, mean of " + std::to_string(d.rounds) + " rounds on monitor-flash, each with "
                            "its typed line and reply at 9615 Bd: ";
    report.plain("monitor.debug.breakpoint_hit_ms", d.breakpoint_ms, "ms",
                 how + "g at a breakpoint in a two-word loop, on past it by a traced step, to the same breakpoint", 2);
    report.plain("monitor.debug.single_step_ms", d.step_ms, "ms", how + "s, one instruction by the trace exception", 2);
  } catch (const std::exception& e) {
    report.plain("monitor.debug.breakpoint_hit_ms", std::nullopt, "", std::string("not measured: ") + e.what());
  }
  try {
    const MonitorPaste p = monitor_paste(load_image(images + "monitor-flash.elf"));
    // A truth value is reported as 1 or 0 with a minimum of 1, so a difference misses the bound.
    report.at_least("monitor.paste.same_as_typed", p.same_as_typed ? 1 : 0, 1, "",
                    "monitor-flash, " + std::to_string(p.lines) + " command lines (" + std::to_string(p.block_bytes) +
                        " bytes: m.w lines, then d.w, c and i) sent back to back at 9615 Bd; 1 when the whole output "
                        "equals that of the same lines typed one at a time");
    report.at_most("monitor.paste.overruns", p.overruns, 0, "", "receiver overruns over the paste (SCI model notices)");
  } catch (const std::exception& e) {
    report.plain("monitor.paste.same_as_typed", std::nullopt, "", std::string("not measured: ") + e.what());
  }
  try {
    const MonitorLoad l = monitor_load(load_image(images + "monitor-flash.elf"), objcopy, out + "/monitor-work");
    const std::string how = "monitor-flash, all " + std::to_string(l.data_bytes) + " free SRAM bytes as " +
                            std::to_string(l.line_bytes) + " bytes of objcopy S3 records (32 data bytes each, CR LF) "
                            "sent back to back at 9615 Bd";
    // A frame is ten bit times, so 9,615 Bd carry 961.5 bytes per second; the bound of 955 asks
    // for about 99.3 percent of that.
    report.at_least("monitor.load.line_bytes_per_s", l.line_bytes / l.seconds, 955, "B/s",
                    how + "; the line carries at most 961.5 B/s", 1);
    report.plain("monitor.load.data_bytes_per_s", l.data_bytes / l.seconds, "B/s", "the same load: data bytes stored", 1);
    report.at_most("monitor.load.overruns", l.overruns, 0, "", "receiver overruns over the load (SCI model notices)");
    // The bound is the measured frame time in clocks, not a constant, so it follows the system
    // clock and the baud rate of the image.
    report.at_most("monitor.load.worst_wait_clocks", l.worst_wait_clocks, l.frame_clocks, "clocks",
                   "longest wait of a received byte in the data register before the monitor read it; a byte may wait "
                   "one frame (" + std::to_string(static_cast<long>(l.frame_clocks)) + " clocks) before the next "
                   "overruns it");
    report.plain("monitor.load.busiest_clocks", l.busiest_clocks, "clocks",
                 "longest work after a read before the next status poll (checking and storing a record at its line end)");
    report.at_least("monitor.load.crc_matches", l.crc_matches ? 1 : 0, 1, "", "c over the loaded range against zlib's crc32");
  } catch (const std::exception& e) {
    report.plain("monitor.load.line_bytes_per_s", std::nullopt, "", std::string("not measured: ") + e.what());
  }
}

}  // namespace mpc555::bench
