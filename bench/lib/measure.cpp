/*
 * Runs firmware images in the emulator and turns what the models report into figures. Virtual
 * times come from serial frame handlers, stack depth from a RAM write hook, and speeds from a
 * steady host clock set against counted instructions, watchdog services or virtual time. The
 * in-process measurements build machines of their own and share only the const image, so nothing
 * carries over from one to the next. The steady-loop figures first run the machine to the console
 * wait, which keeps start-up out of the result. idle_cpu instead forks the emulator command and
 * samples its CPU time from /proc. A run that ends for another reason than the one expected
 * throws, so that no figure is taken from a cut-off run.
 */
#include "measure.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "console_campaign.hpp"
#include "drive.hpp"
#include "models/board.hpp"

namespace mpc555::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// A microsecond is 1,000,000 picoseconds: 2,500,000 becomes 2.5.
double to_us(Picos p) { return static_cast<double>(p) / 1e6; }
double to_s(Picos p) { return static_cast<double>(p) / static_cast<double>(kPicosPerSecond); }

// User plus system time of a process in clock ticks, to be divided by _SC_CLK_TCK for seconds.
// Gives 0 when the stat file cannot be read, which also covers a process that is gone.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one.
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  // The step of 2 passes the parenthesis and the space after it, so the first word read is field
  // 3.
  std::istringstream in(text.substr(paren + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // After the command name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

}  // namespace

double boot_to_first_start_bit_us(std::shared_ptr<const Image> image) {
  Machine m(image);
  std::optional<Picos> first;
  m.board().sci(1).set_frame_handler([&](const SciFrame& f) {
    // Frames after the first leave the stored time alone; received frames do not count.
    if (f.line == SciFrame::Line::Tx && !first) first = f.start;
  });
  // The time limit is a point in virtual time, and a new machine starts at zero, so this is the
  // first 100 ms after reset.
  m.run(RunLimits{kPicosPerSecond / 10, {}});
  // The handler refers to `first`, which is destroyed before the machine, so it is taken off while
  // both still exist.
  m.board().sci(1).set_frame_handler(nullptr);
  if (!first) throw std::runtime_error(image->path() + ": nothing sent on SCI1 within 100 ms");
  return to_us(*first);
}

LineUse measure_line_use(std::shared_ptr<const Image> image) {
  Machine m(image);
  // Anything sent on the way to the wait is kept out by setting the frame handler only afterwards.
  boot_to_wait(m);
  std::vector<SciFrame> frames;
  m.board().sci(1).set_frame_handler([&](const SciFrame& f) {
    if (f.line == SciFrame::Line::Tx) frames.push_back(f);
  });
  drive_greetings(m, 1);
  m.board().sci(1).set_frame_handler(nullptr);
  // A pass with more or fewer frames than the greeting has bytes would give a wrong share; the
  // check also ensures that front() and back() have a frame to return.
  if (frames.size() != greeting_bytes().size())
    throw std::runtime_error("a greeting pass sent " + std::to_string(frames.size()) + " frames");
  LineUse u;
  u.frames = static_cast<unsigned>(frames.size());
  // The span includes the gaps between frames, while `used` adds up the frames alone. 15 frames of
  // 1,000 us within 15,500 us give 96.8 percent.
  const Picos span = frames.back().end() - frames.front().start;
  Picos used = 0;
  for (const auto& f : frames) used += f.end() - f.start;
  u.span_us = to_us(span);
  u.frames_us = to_us(used);
  u.percent = 100.0 * static_cast<double>(used) / static_cast<double>(span);
  return u;
}

// Depth is found from stores, not from the stack pointer: the lowest address written below
// __SP_INIT marks the deepest use. The optional second part calls the serial functions one by one
// and adds the depth of main to each.
StackHighWater measure_stack(std::shared_ptr<const Image> image, bool with_console) {
  StackHighWater h;
  const std::uint32_t sp_init = image->find("__SP_INIT").value().addr;
  const std::uint32_t bss_end = image->find("__BSS_END").value().addr;
  {
    Machine m(image);
    // Starting at the top makes a run without stores a depth of 0. The stack grows down: with the
    // top at 0x1000 and the lowest store at 0xFC0 the depth is 64 bytes.
    std::uint32_t low = sp_init;
    // Any store between the zeroed data and the top of SRAM counts: a stack
    // that grew past __SP_END shows as deeper than the stack region.
    m.set_ram_write_hook([&](std::uint32_t, std::uint32_t addr, unsigned) {
      if (addr >= bss_end && addr < sp_init && addr < low) low = addr;
    });
    m.set_rx_paced(1, true);
    end_when_quiet(m);
    const Driven d = drive_greetings(m, 3);
    if (!d.ok()) throw std::runtime_error(image->path() + ": greeting loop stops: " + d.stop.message);
    h.greeting_loop = sp_init - low;
  }
  h.worst = h.greeting_loop;
  h.worst_where = "greeting loop";
  // Without the console part main_depth stays 0 and per_function empty, and the greeting loop is
  // the worst case by default.
  if (!with_console) return h;

  ConsoleRig rig(image);
  h.main_depth = rig.main_depth();
  const std::uint32_t inbuf = rig.inbuf();
  const std::uint32_t wcount = image->find("serial::Wcount").value().addr;
  const std::uint32_t rcount = image->find("serial::Rcount").value().addr;
  const std::uint32_t echo = image->find("serial::echo").value().addr;
  auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Strings poked into guest memory need their terminating zero; received text goes in without
  // one.
  auto cstr = [](const std::string& s) {
    std::vector<std::uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };
  // The line ends with a backspace, one more character and a carriage return after its 130
  // letters, so editing and line end are exercised on a long input too.
  std::vector<std::uint8_t> long_line = text(std::string(130, 'Q'));
  long_line.push_back(0x08);
  long_line.push_back('z');
  long_line.push_back(0x0D);
  const std::vector<std::uint8_t> one = {'x'};
  const std::vector<std::uint8_t> on = {1}, off = {0};
  // A label may be measured more than once with other arguments; its slot starts at 0 and keeps
  // the deepest result.
  auto measure = [&](const std::string& label, const std::string& fn, std::initializer_list<std::uint32_t> args,
                     const std::vector<std::uint8_t>& rx = {},
                     const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& pokes = {}) {
    unsigned d = rig.depth_of(fn, args, rx, pokes);
    auto& slot = h.per_function[label];
    slot = std::max(slot, d);
  };
  measure("serial::InitCom", "serial::InitCom", {0});
  measure("serial::InitCom", "serial::InitCom", {1});
  measure("serial::ClearWatchdog", "serial::ClearWatchdog", {});
  measure("serial::ReadyToSend", "serial::ReadyToSend", {0});
  measure("serial::putchar", "serial::putchar", {'A'});
  measure("serial::putch", "serial::putch", {0x0A});
  measure("serial::puts", "serial::puts", {inbuf}, {}, {{inbuf, cstr("a\nb")}});
  measure("serial::SerialReady", "serial::SerialReady", {0});
  measure("serial::ReadSerialPort", "serial::ReadSerialPort", {0});
  measure("serial::GetSByte", "serial::GetSByte", {}, one);
  measure("serial::kbhit", "serial::kbhit", {});
  // The same line is read with echo poked to 1 and then to 0, and the deeper of the two counts.
  measure("serial::GetString", "serial::GetString", {}, long_line, {{echo, on}});
  measure("serial::GetString", "serial::GetString", {}, long_line, {{echo, off}});
  measure("serial::getn", "serial::getn", {255}, text(std::string(130, 'r')));
  measure("serial::tohex", "serial::tohex", {'a'});
  measure("serial::hexvalue", "serial::hexvalue", {'g'});
  measure("serial::StrHexNum", "serial::StrHexNum", {inbuf + 1, 2}, {}, {{inbuf + 1, cstr("1a2b")}});
  // The two counters are poked as big-endian half-words: {0, 10} is 10, the length of the text
  // placed in the buffer, and {0, 0} starts reading at its first character.
  measure("serial::GetAddr", "serial::GetAddr", {}, {},
          {{inbuf, cstr("12345678 9")}, {wcount, {0, 10}}, {rcount, {0, 0}}});
  measure("serial::LowNibble", "serial::LowNibble", {0x1234});
  measure("serial::HighNibble", "serial::HighNibble", {0x1234});
  measure("serial::HiByte", "serial::HiByte", {0x1234});
  measure("serial::LoByte", "serial::LoByte", {0x1234});
  measure("serial::strlength", "serial::strlength", {inbuf}, {}, {{inbuf, cstr("abcdef")}});
  measure("serial::reverse", "serial::reverse", {inbuf}, {}, {{inbuf, cstr("abcdef")}});
  // The largest 32-bit value has ten decimal and eight hexadecimal digits, the longest an unsigned
  // argument can get.
  measure("serial::itoa", "serial::itoa", {4'294'967'295u, inbuf + 1});
  measure("serial::htoa", "serial::htoa", {0xFFFFFFFFu, inbuf + 1});
  measure("serial::puth", "serial::puth", {0xFFFFFFFFu, 10});
  measure("serial::puti", "serial::puti", {4'294'967'295u});
  // Depths are below main's frame, so main's own use is added before comparing: 24 in main and 120
  // in the function make 144. On a tie the earlier entry stays, the greeting loop first of all.
  for (const auto& [fn, d] : h.per_function) {
    if (h.main_depth + d > h.worst) {
      h.worst = h.main_depth + d;
      h.worst_where = fn + " called from main";
    }
  }
  return h;
}

Speed compute_mips(std::shared_ptr<const Image> guest, std::uint64_t instructions, bool hand_over_loops) {
  MachineConfig config;
  config.sypcr_at_reset = 0xFFFFFF00;  // watchdog off: the loop never services it
  config.hand_over_loops = hand_over_loops;
  Machine m(guest, config);
  m.run(RunLimits{{}, 10'000'000});  // warm the translation cache
  // Counters and clocks are read after the warm-up, so translating the loop is not charged to the
  // speed.
  const std::uint64_t before = m.instructions();
  const Picos t0 = m.now();
  const auto start = Clock::now();
  const StopInfo s = m.run(RunLimits{{}, instructions});
  Speed r;
  r.wall_seconds = seconds_since(start);
  // Another stop reason means the loop did not run its course, and the rate would be that of
  // something else.
  if (s.reason != StopReason::InstructionLimit) throw std::runtime_error("compute loop stops: " + s.message);
  r.instructions = m.instructions() - before;
  r.virtual_seconds = to_s(m.now() - t0);
  // Millions per second: 200,000,000 instructions in 0.5 s give 400.
  r.value = static_cast<double>(r.instructions) / r.wall_seconds / 1e6;
  return r;
}

// The requested time is cut down to whole greetings. With a frame of 1.04 ms a pass takes 15.6 ms,
// so 2 s become 128 greetings; a time shorter than one pass gives none.
Speed poll_passes_per_second(std::shared_ptr<const Image> image, double virtual_seconds) {
  MachineConfig config;
  config.skip_idle = false;
  Machine m(image, config);
  boot_to_wait(m);
  const std::uint64_t services = m.board().watchdog().services();
  const Picos t0 = m.now();
  const auto start = Clock::now();
  // A greeting pass takes 15 frames.
  drive_greetings(m, static_cast<std::uint64_t>(virtual_seconds * static_cast<double>(kPicosPerSecond) /
                                                static_cast<double>(15 * frame_time(m))));
  Speed r;
  r.wall_seconds = seconds_since(start);
  r.virtual_seconds = to_s(m.now() - t0);
  // The instructions field carries passes here, not instructions, and value is passes per host
  // second.
  r.instructions = m.board().watchdog().services() - services;  // one service per pass
  r.value = static_cast<double>(r.instructions) / r.wall_seconds;
  return r;
}

Speed idle_poll_passes_per_second(std::shared_ptr<const Image> image, double virtual_seconds) {
  MachineConfig config;
  config.skip_idle = false;
  Machine m(image, config);
  boot_to_wait(m);
  // A frame still on either line would be part of the measured time, and the figure is for a wait
  // with nothing pending.
  for (unsigned channel : {1u, 2u})
    if (!m.sci_line(channel).quiet())
      throw std::runtime_error("SCI" + std::to_string(channel) + " still busy in the console wait");
  // As the command's console with nothing to deliver: the run goes on.
  m.set_idle_handler([](Machine&, Picos) { return true; });
  const std::uint64_t services = m.board().watchdog().services();
  const Picos t0 = m.now();
  const auto start = Clock::now();
  const StopInfo s =
      m.run(RunLimits{t0 + static_cast<Picos>(virtual_seconds * static_cast<double>(kPicosPerSecond)), {}});
  Speed r;
  r.wall_seconds = seconds_since(start);
  // Only reaching the time limit proves that the wait lasted for the whole requested time.
  if (s.reason != StopReason::TimeLimit) throw std::runtime_error("idle console wait stops: " + s.message);
  r.virtual_seconds = to_s(m.now() - t0);
  r.instructions = m.board().watchdog().services() - services;  // one service per pass
  r.value = static_cast<double>(r.instructions) / r.wall_seconds;
  return r;
}

Speed realtime_factor(std::shared_ptr<const Image> image, unsigned greetings, bool skip_idle) {
  MachineConfig config;
  config.skip_idle = skip_idle;
  Machine m(image, config);
  boot_to_wait(m);
  const Picos t0 = m.now();
  const std::uint64_t i0 = m.instructions();
  const auto start = Clock::now();
  const Driven d = drive_greetings(m, greetings);
  Speed r;
  // The host clock is read before the checks, so they add nothing to the measured time.
  r.wall_seconds = seconds_since(start);
  if (!d.ok()) throw std::runtime_error("greeting loop stops: " + d.stop.message);
  // Each greeting is 15 bytes, so 100 greetings must send 1,500; a short count would make the
  // factor look better than it is.
  if (d.sent != greetings * 15) throw std::runtime_error("greeting loop sent " + std::to_string(d.sent) + " bytes");
  r.virtual_seconds = to_s(m.now() - t0);
  r.instructions = m.instructions() - i0;
  // Above 1 the emulator outruns the hardware: 1.56 s of virtual time in 0.01 s is a factor of
  // 156.
  r.value = r.virtual_seconds / r.wall_seconds;
  return r;
}

// The best result starts at 0, so the first positive factor replaces it. With `rounds` 0 it stays
// empty, as does the list.
RealtimeRounds best_realtime_factor(std::shared_ptr<const Image> image, unsigned greetings, bool skip_idle,
                                    unsigned rounds) {
  RealtimeRounds r;
  for (unsigned i = 0; i < rounds; ++i) {
    const Speed s = realtime_factor(image, greetings, skip_idle);
    r.factors.push_back(s.value);
    if (s.value > r.best.value) r.best = s;
  }
  return r;
}

IdleCpu idle_cpu(const std::string& emulator, const std::string& image, double virtual_seconds) {
  IdleCpu r;
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  // The bound is cut to whole milliseconds: 2.5 s becomes "2500ms".
  const std::string bound = std::to_string(static_cast<long>(virtual_seconds * 1000)) + "ms";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // The child must not keep a write end of its own standard input, or it could not see end of
    // input when the parent closes its end.
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(emulator.c_str(), emulator.c_str(), "--max-time", bound.c_str(), image.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves the stdio buffers and exit handlers copied from
    // the parent untouched.
    _exit(127);
  }
  close(in[0]);  // the write end stays open: input that never comes
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto start = Clock::now();
  // The window starts after start-up and ends after `virtual_seconds` of
  // wall time, or when the run ends.
  const double settle = 1.0;
  const double limit = settle + virtual_seconds;
  bool sampled = false;
  std::uint64_t ticks0 = 0;
  Clock::time_point t0;
  int status = 0;
  struct rusage usage {};
  pid_t done = 0;
  // With WNOHANG wait4 returns 0 while the child runs and its pid once it has ended; `usage` is
  // filled in only then.
  while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0) {
    const double t = seconds_since(start);
    // The first sample is taken at the first poll after the settling time, and t0 with it, so the
    // window is measured from the real sample and not from the nominal second.
    if (!sampled && t >= settle) {
      ticks0 = cpu_ticks(pid);
      t0 = Clock::now();
      sampled = true;
    }
    if (t >= limit) {
      const std::uint64_t ticks1 = cpu_ticks(pid);
      r.window_seconds = seconds_since(t0);
      // With 100 ticks per second, 12 ticks over 4 s are 3 percent.
      r.percent = 100.0 * static_cast<double>(ticks1 - ticks0) / hz / r.window_seconds;
      kill(pid, SIGTERM);
      // A blocking wait collects the child after the signal. If the signal ends it, WIFEXITED is
      // false and exit_code stays -1.
      done = wait4(pid, &status, 0, &usage);
      r.note = "still waiting when the window closed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.run_seconds = seconds_since(start);
  // Closed only after the child has ended, so it saw no end of input during the run.
  close(in[1]);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  // The window length is set only when the time limit is reached, so 0 means the child ended
  // earlier, even if the first sample had been taken.
  if (r.window_seconds == 0) {
    // Ended by itself within the window: the whole run is the window.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.window_seconds = r.run_seconds;
    r.percent = 100.0 * cpu / r.run_seconds;
    r.note = "the run ended by itself";
  }
  return r;
}

}  // namespace mpc555::bench
