// mpc555-bench: measures what the firmware and the emulator cost and runs
// the robustness campaigns, then prints one table and writes report.json.
#include <CLI/CLI.hpp>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "console_campaign.hpp"
#include "util/hex.hpp"
#include "files.hpp"
#include "footprint.hpp"
#include "fuzz_driver.hpp"
#include "interrupt_figures.hpp"
#include "loader_mutation.hpp"
#include "longrun_memory.hpp"
#include "measure.hpp"
#include "monitor_figures.hpp"
#include "remote_figures.hpp"
#include "planted.hpp"
#include "raw_unicorn_rows.hpp"
#include "report.hpp"
#include "stack_static.hpp"
#include "watchdog_campaign.hpp"

namespace fs = std::filesystem;
using namespace mpc555;
using namespace mpc555::bench;

namespace {

// The cores this process may run on (taskset, a container's CPU set).
unsigned usable_cores() {
  // The affinity call fails when the kernel's CPU mask is larger than cpu_set_t. The fallback may
  // then report 0 for unknown, so both paths are held to at least one.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Filled from the command line in main and then passed to the stages as const. The initial values
// double as the defaults that --help prints.
struct Options {
  fs::path build = "build";
  // Empty until main derives it from --out, or from the build folder when that option is absent.
  fs::path out;
  std::uint64_t cases = 100'000;
  std::uint64_t fuzz_runs = 1'000'000;
  std::uint64_t greetings = 10'000;
  double idle_seconds = 60;
  unsigned threads = usable_cores();
  std::uint64_t seed = 555;
  std::string objdump = "powerpc-linux-gnu-objdump";
  std::string objcopy = "powerpc-linux-gnu-objcopy";
  std::vector<std::string> only;  // stage names to run; empty: all
};

// Section sizes in bytes of the build that footprint compares with; the image name also forms the
// ELF file name and the report key.
struct Reference {
  const char* image;
  unsigned code, data, bss;
};
// The code figure of hello-flash is a sum: 60 + 3668 = 3728 bytes, which is what code_ratio
// divides by.
constexpr Reference kReferences[] = {{"hello-ram", 3848, 40, 168}, {"hello-flash", 60 + 3668, 40, 160}};

// Formats figures that go into the running text of a method description, for example 2.345 with
// one decimal as 2.3.
std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Runs a command through the shell and returns its whole standard output. Because the shell splits
// the line, callers put paths in single quotes. Standard error is not captured, and a non-zero
// exit status throws even when some output arrived.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The status is known only once the stream is closed, so all output is read first. Partial
  // output of a failed command is dropped with the exception.
  if (pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string slurp(const fs::path& p) { return support::read_file(p.string()); }

// The image is immutable behind a shared pointer, so many machines, also on several threads, can
// run from one parsed copy.
std::shared_ptr<const Image> load(const fs::path& p) { return std::make_shared<const Image>(Image::load(p.string())); }

void announce(const std::string& what) { std::cerr << "bench: " << what << "\n"; }

// Announces a stage; false when --only leaves it out.
bool stage(const Options& o, const std::string& what) {
  // A word matches as a case-sensitive substring of the stage name, and one match is enough.
  // "speed" therefore selects both emulator speed stages, while "raw" selects only the comparison
  // with raw Unicorn.
  if (!o.only.empty() && std::none_of(o.only.begin(), o.only.end(),
                                      [&](const std::string& w) { return what.find(w) != std::string::npos; })) {
    return false;
  }
  announce(what);
  return true;
}

// The folder of a run of some stages only, inside the whole run's: its
// report, methods and reproducers go there, so that the whole run's stay.
// "--only raw speed" writes to only-raw-speed/.
fs::path part_folder(const std::vector<std::string>& only) {
  std::string name = "only";
  for (const std::string& word : only) {
    name += '-';
    // Characters other than letters and digits become underscores, so a word with a slash cannot
    // add a folder level: "long runs" gives only-long_runs. The cast matters because isalnum is
    // undefined for negative char values.
    for (char c : word) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

// Runs `body`; a failure leaves the figure `key` empty with the reason.
template <typename F>
void measure(Report& report, const std::string& key, F body) {
  // Keeps one failed figure from ending the run: the exception stops the body, its message becomes
  // the method text, and the caller goes on. Figures that the body had already added stay in the
  // report, so a body may end up with some figures and an empty one.
  try {
    body();
  } catch (const std::exception& e) {
    report.plain(key, std::nullopt, "", std::string("not measured: ") + e.what());
  }
}

// ---- sections of the report ------------------------------------------------

void footprint(Report& report, const Options& o) {
  for (const auto& ref : kReferences) {
    const std::string key = std::string("images.") + ref.image;
    // Each image is measured on its own, so an ELF file that is missing for one still leaves the
    // figures of the other.
    measure(report, key + ".code_bytes", [&] {
      const Footprint fp = measure_footprint((o.build / "images" / (std::string(ref.image) + ".elf")).string());
      const std::string from = "ELF section headers: ";
      report.at_most(key + ".code_bytes", fp.code, 2048, "B",
                     from + "executable sections" + (fp.vectors ? " incl. the start-up, without the vector table" : ""));
      report.plain(key + ".rodata_bytes", fp.rodata, "B", from + "allocated, read-only, not executable");
      report.plain(key + ".data_bytes", fp.data, "B", from + "writable with content (.data, .sdata)");
      report.plain(key + ".bss_bytes", fp.bss, "B", from + "writable, zeroed (.bss, .sbss)");
      if (fp.vectors) report.plain(key + ".vector_bytes", fp.vectors, "B", from + "content of the vector table");
      const std::string reference = "reference build: the section sizes that the memory map of the image as "
                                    "first delivered lists (its code, initialised and zeroed data), a yardstick "
                                    "for this build's size, not a target";
      report.plain(key + ".reference.code_bytes", ref.code, "B", reference);
      report.plain(key + ".reference.data_bytes", ref.data, "B", reference);
      report.plain(key + ".reference.bss_bytes", ref.bss, "B", reference);
      // The cast forces floating-point division; 1924 bytes against a reference of 3848 give 0.5
      // rather than 0.
      report.plain(key + ".code_ratio", static_cast<double>(fp.code) / ref.code, "",
                   "code_bytes over reference.code_bytes (below 1: smaller than the reference build)", 3);
      // A yes-or-no check stored as a figure: 1 when no function is missing, 0 otherwise. The
      // lambda that joins the missing names runs only in the second case.
      report.add({key + ".module_complete", fp.missing.empty() ? 1.0 : 0.0, "", "= 1", fp.missing.empty(),
                  fp.missing.empty() ? "all of module serial and inithw are linked (symbol table)"
                                     : "missing: " + [&] {
                                         std::string s;
                                         for (const auto& m : fp.missing) s += (s.empty() ? "" : ", ") + m;
                                         return s;
                                       }()});
    });
  }
}

void stack(Report& report, const Options& o) {
  // These outlive the two measure calls because the comparison at the end needs results from both.
  // The optional stays empty when the static analysis fails before its first image is done.
  std::optional<unsigned> static_worst, static_code;
  unsigned static_chain_code = 0;
  std::string static_where, frameless;
  StackHighWater ram, flash;
  measure(report, "stack.static_worst_bytes", [&] {
    std::vector<std::string> su;
    const fs::path dir = o.build / "firmware";  // the firmware build writes .su files beside its objects
    if (fs::exists(dir))
      for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".su") su.push_back(slurp(e.path()));
    // A missing folder also ends here, since it leaves the list empty. Without this check the
    // analysis would run with no compiler figures at all.
    if (su.empty()) throw std::runtime_error("no -fstack-usage files in " + dir.string());
    std::string warnings;
    for (const char* name : {"hello-ram", "hello-flash"}) {
      const fs::path elf = o.build / "images" / (std::string(name) + ".elf");
      const auto image = Image::load(elf.string());
      const StackAnalysis a = analyse_stack(capture(o.objdump + " -d -C '" + elf.string() + "'"), su, image.entry());
      for (const auto& w : a.warnings) warnings += std::string(warnings.empty() ? "" : "; ") + name + ": " + w;
      // The same choice that worst_su makes: the module chain counts only when strictly deeper,
      // and a tie goes to the entry chain.
      const bool module = a.module_su.bytes > a.entry_su.bytes;
      // Keeps the deepest chain over both images. The first image always sets it, and the second
      // replaces it only when strictly deeper.
      if (!static_worst || a.worst_su() > *static_worst) {
        const StackChain& chain = module ? a.module_su : a.entry_su;
        static_worst = a.worst_su();
        static_where = std::string(name) + ": " + describe(chain, a, true);
        // The same chain weighted with the code's frames, and where the two part.
        static_chain_code = 0;
        // Both belong to one chain, so they restart whenever a deeper one takes over; otherwise
        // the second image would add to the sums of the first.
        frameless.clear();
        for (const auto& fn : chain.path) {
          const StackFunction& f = a.functions.at(fn);
          // The entry counts at least the initial frame, as in the analysis: with 64 bytes initial
          // and 16 opened it adds 64, while any other function adds exactly what it opens.
          static_chain_code += fn == a.entry ? std::max<unsigned>(f.code_bytes, a.initial_frame) : f.code_bytes;
          // Collects functions for which the compiler reports more than the code opens. The
          // comparison is signed, so a figure of -1 (none reported) does not get listed. The entry
          // is left out because its weight is not its own frame alone.
          if (f.su_bytes > f.code_bytes && fn != a.entry)
            frameless += (frameless.empty() ? "" : ", ") + fn + " " + std::to_string(f.su_bytes) + " in .su, " +
                         std::to_string(f.code_bytes) + " opened";
        }
      }
      // Taken from the chains that are deepest by code frames, which need not be the chain summed
      // above. That is why this and static_chain_code are kept apart.
      static_code = std::max(static_code.value_or(0), a.worst_code());
      report.plain(std::string("stack.static.") + name + ".entry_bytes", a.entry_su.bytes, "B",
                   "deepest chain from the entry: " + describe(a.entry_su, a, true));
      report.plain(std::string("stack.static.") + name + ".module_bytes", a.module_su.bytes, "B",
                   "deepest module function called from main: " + describe(a.module_su, a, true));
    }
    // The loop has passed through both images by now, so the optional holds a value here.
    report.at_most("stack.static_worst_bytes", *static_worst, 256, "B",
                   "the -fstack-usage files (.su) that the firmware build writes beside its objects, added along the "
                   "deepest chain of the call graph from the entry (bl calls and tail b branches from objdump -d -C), "
                   "initial 64-byte frame included; a module function that nothing calls counts as called from "
                   "main; " + static_where);
    report.plain("stack.static_code_frames_bytes", *static_code, "B",
                 "the same chains weighted with the frames the code opens (stwu), not the compiler's figures");
    if (!warnings.empty()) report.note("static stack: " + warnings);
  });
  measure(report, "stack.measured_worst_bytes", [&] {
    // Measured before hello-flash: should that one throw, the hello-ram result is already stored
    // for the comparison below.
    ram = measure_stack(load(o.build / "images" / "hello-ram.elf"), true);
    flash = measure_stack(load(o.build / "images" / "hello-flash.elf"), false);
    // On a tie hello-ram is named as the deepest.
    const bool flash_deeper = flash.worst > ram.worst;
    const StackHighWater& w = flash_deeper ? flash : ram;
    report.at_most("stack.measured_worst_bytes", w.worst, 256, "B",
                   "lowest SRAM store below __SP_INIT (RAM write hook): greeting loop from reset in both images, "
                   "every serial function called with worst-case arguments from main's frame in hello-ram; "
                   "deepest: " +
                       std::string(flash_deeper ? "hello-flash " : "hello-ram ") + w.worst_where);
    report.plain("stack.measured.hello-ram.greeting_loop_bytes", ram.greeting_loop, "B", "from reset, three passes");
    report.plain("stack.measured.hello-flash.greeting_loop_bytes", flash.greeting_loop, "B",
                 "from the reset slot, three passes");
    report.plain("stack.measured.main_frame_bytes", ram.main_depth, "B", "stack in use when main calls a function");
    std::string per;
    // Only hello-ram has its functions called one by one, so the depths per function come from
    // there.
    for (const auto& [fn, d] : ram.per_function) per += (per.empty() ? "" : ", ") + fn + " " + std::to_string(d);
    report.note("measured stack below main's frame per function: " + per);
  });
  // Comparing needs both a static and a measured depth. If either is absent, the two figures of
  // this block are left out of the report rather than computed from zero.
  if (static_worst && ram.worst) {
    const unsigned measured = std::max(ram.worst, flash.worst);
    // Builds the explanation in steps, from the compiler's sum to the opened frames to the
    // measured depth. With 200, 184 and 160 bytes it names 184 opened and then attributes the
    // other 24 to a path that no run takes. When the last two are equal, neither closing clause is
    // added.
    std::string why = "compiler figures " + std::to_string(*static_worst) + " B; the frames the code opens on the "
                      "same chain " + std::to_string(static_chain_code) + " B";
    if (!frameless.empty())
      why += " (" + frameless + ": the compiler counts the ABI's minimal frame, which a frameless leaf never opens)";
    why += "; measured " + std::to_string(measured) + " B";
    if (static_chain_code > measured)
      why += ": the other " + std::to_string(static_chain_code - measured) + " B lie on a path of the call graph "
             "that no run takes (measured deepest: " + (flash.worst > ram.worst ? flash.worst_where : ram.worst_where) + ")";
    else if (static_chain_code < measured)
      why += ": deeper than the static chain, a frame the analysis does not see";
    // Subtracted as double, so a measured depth above the static one gives a negative figure
    // instead of wrapping around as unsigned.
    report.plain("stack.static_minus_measured_bytes", static_cast<double>(*static_worst) - measured, "B", why);
    // The larger of the two depths is used, the cautious choice. A depth of 200 leaves 312 bytes;
    // one of 530 would give -18 and miss the target of 0, again thanks to the double arithmetic.
    report.at_least("stack.limit_margin_bytes", 512.0 - std::max(*static_worst, measured), 0, "B",
                    "bytes of the 512-byte stack left at the deeper of the two figures");
  }
}

void timing(Report& report, const Options& o) {
  measure(report, "line_use_percent", [&] {
    const LineUse u = measure_line_use(load(o.build / "images" / "hello-ram.elf"));
    report.at_least("line_use_percent", u.percent, 99.5, "%",
                    "hello-ram, the pass a received byte starts: " + std::to_string(u.frames) + " frames of 10 bit "
                    "times (" + fixed(u.frames_us, 1) + " us) against first start bit to last stop bit (" +
                        fixed(u.span_us, 1) + " us), SCI frame reports",
                    2);
  });
  // One measure call per image, under a key of its own, so that a failure in one boot does not
  // hide the other.
  for (const char* name : {"hello-ram", "hello-flash"}) {
    const std::string key = std::string("boot_us.") + name;
    measure(report, key, [&] {
      const double us = boot_to_first_start_bit_us(load(o.build / "images" / (std::string(name) + ".elf")));
      report.plain(key, us, "us",
                   std::string("virtual time from ") + (std::string(name) == "hello-ram" ? "entry" : "reset") +
                       " to the leading edge of the first start bit on SCI1",
                   1);
    });
  }
}

void emulator(Report& report, const Options& o) {
  measure(report, "emulator.realtime_factor", [&] {
    // The constant feeds both the measurement and the method text, which keeps the stated number
    // of rounds true when it changes.
    constexpr unsigned kRounds = 3;
    const RealtimeRounds r = best_realtime_factor(load(o.build / "images" / "hello-ram.elf"), 2000, true, kRounds);
    std::string each;
    // All rounds are listed beside the best one, so the spread caused by other load on the host
    // stays visible.
    for (double f : r.factors) each += (each.empty() ? "" : ", ") + fixed(f, 1);
    report.at_least("emulator.realtime_factor", r.best.value, 350, "x",
                    "hello-ram at the default 20 MHz, 2000 greetings driven by paced input: " +
                        fixed(r.best.virtual_seconds, 2) + " s virtual in " + fixed(r.best.wall_seconds, 3) +
                        " s host time; the machine is shared, so the best of " + std::to_string(kRounds) +
                        " rounds, each on a machine of its own, as for the speed ratios (rounds: " + each + ")",
                    1);
  });
  measure(report, "emulator.idle_cpu_percent", [&] {
    const fs::path emu = o.build / "bin" / "mpc555-emu";
    // Checked before launching, so the report names the missing binary as the reason the figure is
    // empty.
    if (!fs::exists(emu)) throw std::runtime_error(emu.string() + " does not exist");
    const IdleCpu c = idle_cpu(emu.string(), (o.build / "images" / "hello-ram.elf").string(), 10);
    report.at_most("emulator.idle_cpu_percent", c.percent, 2, "%",
                   "mpc555-emu --max-time 10s hello-ram.elf, stdin a pipe held open with nothing sent: process CPU "
                   "time over " + fixed(c.window_seconds, 2) + " s of wall time from one second after the start, or "
                   "over the whole run when it ends by itself (" + c.note + ", exit " +
                       std::to_string(c.exit_code) + ")",
                   2);
  });
}

void campaigns(Report& report, const Options& o) {
  // main empties this folder before the stages run, so the files found in it afterwards stem from
  // this run.
  const fs::path repro = o.out / "reproducers";
  const fs::path ram = o.build / "images" / "hello-ram.elf";
  unsigned caught = 0, planted = 0;

  measure(report, "campaigns.console_cases", [&] {
    announce("console campaign: " + std::to_string(o.cases) + " cases on " + std::to_string(o.threads) + " threads");
    const CampaignResult r = run_console_campaign(ram.string(), o.cases, o.threads, o.seed, repro);
    std::string kinds;
    for (const auto& [k, n] : r.per_kind) kinds += (kinds.empty() ? "" : ", ") + k + " " + std::to_string(n);
    // The target is fixed at 100'000 and does not follow --cases, so a shorter trial run falls
    // short of it. The fuzzing target of 1'000'000 below works the same way.
    report.at_least("campaigns.console_cases", static_cast<double>(r.cases), 100'000, "",
                    "hello-ram in the emulator from a booted snapshot, one machine per thread, seed " +
                        std::to_string(o.seed) + ": random lines into GetString in both modes, getn with every count "
                        "0..255, GetAddr sequences over random lines, number output, the greeting loop (" + kinds +
                        "); " + fixed(r.seconds, 1) + " s");
    report.at_most("campaigns.console_violations", static_cast<double>(r.violations), 0, "",
                   "a guard on every store (only serial's globals and the stack), every stop a violation, the "
                   "module's invariants and a reference model checked after every call" +
                       std::string(r.reproducers.empty() ? "" : "; reproducers in " + repro.string()));
    for (const auto& v : r.first_violations) report.note("console violation: " + v);
    // The count of violations can exceed the number of files kept: 25 violations with 10
    // reproducers are reported as 15 without one.
    if (r.violations > r.reproducers.size())
      report.note(std::to_string(r.violations - r.reproducers.size()) +
                  " failing console cases have no reproducer file (the first " +
                  std::to_string(r.reproducers.size()) + " are kept)");
    std::string depths;
    for (const auto& [k, d] : r.stack_per_kind) depths += (depths.empty() ? "" : ", ") + k + " " + std::to_string(d);
    report.note("deepest stack below the caller in the console campaign: " + depths);
  });

  // The planted faults must be caught by the same checks.
  measure(report, "campaigns.planted_faults_caught", [&] {
    // Raised before the trial, so a fault that slips through still counts toward the target;
    // catching one of two then reads 1 against 2.
    ++planted;
    {
      ConsoleRig rig(load(ram));
      plant_write_past_inbuf(rig.machine());
      // Cases start from the snapshot, so it is taken again with the planted code in place;
      // restoring the earlier one would bring the original code back.
      rig.retake_snapshot();
      ConsoleCase c;
      c.kind = CaseKind::Getn;
      // The count equals the number of bytes supplied, so the input covers the whole request.
      c.num = 5;
      c.rx = {1, 2, 3, 4, 5};
      const CaseOutcome out = rig.run(c);
      // The first violation has to be the write past the buffer. Any other complaint does not
      // count, since it would not show that the write guard works.
      if (!out.ok() && out.violations.front().find("past serial::inbuf") != std::string::npos) ++caught;
      else report.note("planted write past inbuf NOT caught");
    }
    ++planted;
    // The count is the largest that fits, so a timeout here points to the missing service and not
    // to a tight limit. At 20 MHz, 65535 clocks are about 3.3 ms, far less than the one second of
    // idling requested.
    const WatchdogResult w = run_watchdog_campaign(load(ram), 0xFFFF, 1.0, 10, true, true);
    if (w.timeouts > 0) ++caught;
    else report.note("planted missing watchdog service NOT caught");
    report.at_least("campaigns.planted_faults_caught", caught, planted, "",
                    "getn planted to store at inbuf[128] (caught by the write guard); ClearWatchdog planted to "
                    "return at once (caught as a watchdog timeout)");
  });

  measure(report, "campaigns.elf_execs", [&] {
    const fs::path fuzzer = o.build / "bench-fuzz" / "loader-fuzz";
    if (!fs::exists(fuzzer)) throw std::runtime_error(fuzzer.string() + " was not built");
    const fs::path seeds = o.out / "fuzz-seeds";
    // Starts from an empty folder, so that seeds left by an earlier run do not mix with the
    // current images.
    fs::remove_all(seeds);
    fs::create_directories(seeds);
    for (const char* name : {"hello-ram", "hello-flash"}) {
      const fs::path elf = o.build / "images" / (std::string(name) + ".elf");
      // Called for the exit check in capture; the output text is ignored. A failed objcopy throws
      // and leaves the figure empty instead of fuzzing with a seed missing.
      capture(o.objcopy + " --strip-debug '" + elf.string() + "' '" + (seeds / name).string() + ".elf'");
    }
    fs::copy_file(o.build / "bench" / "compute.elf", seeds / "compute.elf", fs::copy_options::overwrite_existing);
    announce("loader fuzzing: " + std::to_string(o.fuzz_runs) + " executions");
    // The cap of 8 holds whatever --threads says: 32 threads give 8 workers, 4 give 4.
    const FuzzResult f = run_fuzzer(fuzzer, seeds, o.out / "fuzz-work", repro, o.fuzz_runs, std::min(o.threads, 8u));
    report.at_least("campaigns.elf_execs", static_cast<double>(f.execs), 1'000'000, "",
                    "fuzz/loader_fuzz.cpp, libFuzzer on Image::from_bytes under AddressSanitizer and "
                    "UndefinedBehaviorSanitizer (clang), seeded with the stripped images, one worker per core (at "
                    "most 8), a worker restarted after a finding; " + fixed(f.seconds, 1) + " s");
    report.at_most("campaigns.elf_crashes", static_cast<double>(f.crashes), 0, "",
                   "crashes, sanitizer reports, leaks, unclear refusals" +
                       std::string(f.reproducers.empty() ? "" : "; reproducers in " + repro.string()));
    for (const auto& s : f.summaries) report.note("loader finding: " + s);
  });

  measure(report, "campaigns.elf_emulator_runs", [&] {
    const fs::path emu = o.build / "bin" / "mpc555-emu";
    if (!fs::exists(emu)) throw std::runtime_error(emu.string() + " does not exist");
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const char* name : {"hello-ram", "hello-flash"}) {
      const std::string bytes = slurp(o.build / "images" / (std::string(name) + ".elf"));
      // The file is read as text into a string and then copied to bytes, the form in which the
      // mutation takes its seeds.
      seeds.emplace_back(bytes.begin(), bytes.end());
    }
    announce("mutated images through mpc555-emu");
    // Uses the seed of the console campaign, so --seed governs both. The number of mutants is
    // fixed at 500, which is also the target below.
    const EmulatorRuns r = run_mutants(emu.string(), seeds, 500, o.seed, o.out / "mutant-work", repro);
    report.at_least("campaigns.elf_emulator_runs", static_cast<double>(r.runs), 500, "",
                    "mutated images run by mpc555-emu (2M instructions, 100 ms virtual, stdin at its end): " +
                        std::to_string(r.refused) + " refused, " + std::to_string(r.ran) + " ran to a documented end");
    report.at_most("campaigns.elf_emulator_faults", static_cast<double>(r.findings.size()), 0, "",
                   "signals, hangs, undocumented exit codes, refusals that are not one line naming the file");
    // The count above is only a number; the notes carry what went wrong with each mutant.
    for (const auto& f : r.findings) report.note("emulator on a mutant: " + f);
  });

  measure(report, "campaigns.watchdog_timeouts", [&] {
    announce("watchdog campaign");
    const auto image = load(ram);
    // The search tries each count with three greetings only. The full number from --greetings is
    // then run once with the count it settles on.
    const ShortestCount shortest = shortest_count(image, 3);
    // Points into shortest, which stays alive until the end of this body.
    const auto count = &shortest.count;
    if (!shortest.boots)
      report.note("watchdog campaign: hello-ram does not greet with SWTC " + std::to_string(shortest.count) +
                  " (start-up to the first transmit wait " + std::to_string(shortest.boot_cycles) +
                  " clocks): its first wait does not service the watchdog in time");
    // Runs with the default reset value of SYPCR instead of the shortened count, so the gaps are
    // measured independently of the count found by the search.
    const ServiceGaps gaps = measure_service_gaps(image, 3);
    const WatchdogResult w = run_watchdog_campaign_parallel(image, *count, o.idle_seconds, o.greetings, o.threads);
    // The same without idle skipping, shorter: skipping must not change the outcome.
    const WatchdogResult slow = run_watchdog_campaign(image, *count, 2.0, 100, false);
    // Adds the timeouts of both campaigns, so one timeout in either misses the target of 0. The
    // idle time and greetings quoted first belong to the parallel run.
    report.at_most("campaigns.watchdog_timeouts", static_cast<double>(w.timeouts + slow.timeouts), 0, "",
                   "hello-ram, SYPCR " + hex32(w.sypcr) + " at reset (SWTC " + std::to_string(*count) + ", SWP 0: " + fixed(w.timeout_us, 1) +
                       " us, the shortest that boots); " + fixed(w.idle_seconds, 1) + " s idle, " +
                       std::to_string(w.greetings) + " greetings over " + std::to_string(o.threads) +
                       " machines; again with idle skipping off (" +
                       std::to_string(slow.greetings) + " greetings)");
    // The target is the number asked for. The threads' shares add up to it exactly, so a shortfall
    // means that some machine stopped before finishing its share.
    report.at_least("campaigns.watchdog_greetings", static_cast<double>(w.greetings), static_cast<double>(o.greetings),
                    "", "greetings sent under the shortest timeout");
    report.at_least("campaigns.watchdog_idle_s", w.idle_seconds, o.idle_seconds, "s", "virtual time idle without input", 1);
    report.plain("campaigns.watchdog_shortest_count", *count, "clocks",
                 "binary search over SWTC with SWP 0, up to the start-up's " + std::to_string(shortest.boot_cycles) +
                     " clocks to the first transmit wait plus its first pass");
    report.plain("campaigns.watchdog_longest_unserviced_us", gaps.longest_us, "us",
                 "longest stretch without a completed service from reset through three greetings (" +
                     std::to_string(gaps.longest_cycles) + " clocks)",
                 1);
    for (const auto& f : w.failures) report.note("watchdog campaign: " + f);
    for (const auto& f : slow.failures) report.note("watchdog campaign without skipping: " + f);
  });
}

// Runs one stored case on a fresh rig and prints its violations. Returns 0 when it passes and 1
// when it fails; an unreadable file or image throws, which main turns into 2.
int replay(const std::string& file, const std::string& image) {
  const ConsoleCase c = parse_case(slurp(file));
  ConsoleRig rig(load(image));
  const CaseOutcome out = rig.run(c);
  std::cout << "case " << c.index << " (" << kind_name(c.kind) << "): " << (out.ok() ? "passes" : "fails") << "\n";
  for (const auto& v : out.violations) std::cout << "  " << v << "\n";
  return out.ok() ? 0 : 1;
}

}  // namespace

// Parses the options, then either replays one case or runs the selected stages in order and writes
// the report at the end. Exit status 0 means that the run completed, even with missed targets; 2
// means a bad command line or an error outside the individual figures; 1 comes only from a failing
// replay.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Measures the firmware and the emulator and runs the robustness campaigns; prints one table and "
               "writes report.json."};
  // Held as strings for the option parser and turned into paths after parsing, because the default
  // of the output folder depends on the final build folder.
  std::string build = o.build.string(), out;
  std::vector<std::string> replay_args;
  app.add_option("--build", build, "build directory (images/, bin/, bench/)")->capture_default_str();
  app.add_option("--out", out, "where report.json and the reproducers go (default: BUILD/bench; with --only, "
                               "its folder only-WORDS there)");
  app.add_option("--cases", o.cases, "console campaign cases")->capture_default_str();
  app.add_option("--fuzz-runs", o.fuzz_runs, "loader fuzzing executions")->capture_default_str();
  app.add_option("--greetings", o.greetings, "greetings of the watchdog campaign")->capture_default_str();
  app.add_option("--idle-seconds", o.idle_seconds, "virtual idle time of the watchdog campaign")->capture_default_str();
  app.add_option("--threads", o.threads, "worker threads for the campaigns")->capture_default_str();
  app.add_option("--seed", o.seed, "seed of the console campaign")->capture_default_str();
  app.add_option("--objdump", o.objdump, "the cross objdump")->capture_default_str();
  app.add_option("--objcopy", o.objcopy, "the cross objcopy")->capture_default_str();
  app.add_option("--only", o.only,
                 "run only the stages whose names contain one of these words (footprint, stack, boot, speed, "
                 "monitor, gdb, raw, interrupts, campaigns, long runs); the report goes to only-WORDS/ in the --out folder, "
                 "beside the whole run's");
  app.add_option("--replay", replay_args, "FILE IMAGE: run one console reproducer again")->expected(2);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser reports help requests through the same exception as errors. It prints the text
    // itself and returns 0 for help, and other codes are folded into 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    // Has to come before the folders are prepared: the file to replay may lie in the reproducers
    // folder that is deleted below.
    if (!replay_args.empty()) return replay(replay_args[0], replay_args[1]);
    o.build = build;
    o.out = out.empty() ? o.build / "bench" : fs::path(out);
    // Applies to an explicit --out as well. With the defaults, "--only raw speed" ends up in
    // build/bench/only-raw-speed.
    if (!o.only.empty()) o.out /= part_folder(o.only);
    fs::create_directories(o.out);
    // Old reproducers are removed even if no campaign is selected, so the folder does not show
    // failures of an earlier run beside the new report.
    fs::remove_all(o.out / "reproducers");
    fs::create_directories(o.out / "reproducers");

    Report report;
    if (stage(o, "footprint")) footprint(report, o);
    if (stage(o, "stack")) stack(report, o);
    if (stage(o, "line use and boot")) timing(report, o);
    if (stage(o, "emulator speed: real-time factor and idle CPU")) emulator(report, o);
    if (stage(o, "monitor")) report_monitor(report, o.build.string(), o.objcopy, o.out.string());
    if (stage(o, "gdb link")) report_remote(report, o.build.string());
    if (stage(o, "emulator speed against raw Unicorn")) report_against_raw(report, o.build);
    if (stage(o, "interrupts")) report_interrupts(report, o.build);
    if (stage(o, "campaigns")) campaigns(report, o);
    // last: its million runs in one process
    if (stage(o, "long runs: memory")) report_longrun(report, o.build.string());

    std::cout << "\n" << report.table();
    const fs::path json = o.out / "report.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is printed.
    std::ofstream(json) << report.json();
    std::ofstream(o.out / "methods.md") << "# How each figure of the last run was measured\n\n"
                                        << report.methods_table();
    // Missed figures are only announced here and do not change the exit status; a script has to
    // read the report to notice them.
    std::cout << "\n" << report.missed() << " figure(s) miss their target or could not be measured; written "
              << json.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    // Reached by errors that no measure call caught, such as an output folder that cannot be
    // created. When a stage throws this far, the report is not written.
    std::cerr << "mpc555-bench: " << e.what() << "\n";
    return 2;
  }
}
