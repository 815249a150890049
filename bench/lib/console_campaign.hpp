#pragma once
// Robustness campaign of the console module on the real image: random
// input into the line editor (both modes), the fixed-count reader with
// every count, the address parser over random lines, the number output and
// the greeting loop, each case from the same booted snapshot, with a write
// guard on every store and the module's invariants checked after every
// call against a reference model of the operations.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/machine.hpp"
#include "write_guard.hpp"

namespace mpc555::bench {

using support::WriteGuard;

enum class CaseKind : std::uint8_t { EditLine, SilentLine, Getn, GetAddr, Numbers, Greeting };
const char* kind_name(CaseKind kind);
std::optional<CaseKind> kind_from_name(const std::string& name);

struct NumberOp {
  enum class Op : std::uint8_t { Puth, Puti, Itoa, Htoa, StrHexNum } op;
  std::uint32_t value = 0;  // number to print or convert
  std::int32_t arg = 0;     // puth: width; StrHexNum: bytes
  std::uint16_t offset = 0; // itoa/htoa/StrHexNum: position in inbuf
};

struct ConsoleCase {
  CaseKind kind = CaseKind::EditLine;
  std::uint64_t index = 0;
  std::vector<std::uint8_t> rx;    // bytes queued on SCI1 (paced)
  std::uint8_t echo = 0;           // line cases
  unsigned num = 0;                // getn
  std::uint16_t rcount = 0;        // Rcount before the call (getn, GetAddr)
  std::uint16_t wcount = 0;        // GetAddr, Numbers: Wcount of the line in `line`
  std::uint32_t addr = 0;          // Addr before the call (GetAddr)
  std::vector<std::uint8_t> line;  // GetAddr, Numbers: all 128 bytes of inbuf
  std::vector<NumberOp> ops;       // Numbers
};

// Case `index` of the campaign with `seed`: the same pair gives the same case.
ConsoleCase make_case(std::uint64_t index, std::uint64_t seed);

std::string serialize(const ConsoleCase& c);
// Throws std::runtime_error with the offending line.
ConsoleCase parse_case(const std::string& text);

struct CaseOutcome {
  std::vector<std::string> violations;  // empty: the case passed
  unsigned stack_bytes = 0;             // deepest stack below the caller's frame
  bool ok() const { return violations.empty(); }
};

// One machine booted to the console wait of the greeting loop, restored
// before every case. Not thread-safe: one rig per thread.
class ConsoleRig {
 public:
  explicit ConsoleRig(std::shared_ptr<const Image> image);
  CaseOutcome run(const ConsoleCase& c);

  // Stack that `function` uses below its caller's frame, called with `args`
  // after `pokes` (address, bytes) are written and `rx` is queued. Throws
  // std::runtime_error when the call does not return.
  unsigned depth_of(const std::string& function, std::initializer_list<std::uint32_t> args,
                    const std::vector<std::uint8_t>& rx = {},
                    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& pokes = {});
  std::uint32_t inbuf() const { return g_.inbuf; }

  // Re-takes the snapshot from the machine's current state, after a test
  // has deliberately broken the image in memory.
  void retake_snapshot();
  Machine& machine() { return machine_; }
  const WriteGuard& guard() const { return guard_; }
  // Stack in use by main when it calls a function (its own frame included).
  std::uint32_t main_depth() const { return main_depth_; }

 private:
  struct Globals {
    std::uint32_t inbuf, wcount, rcount, echo, addr, sbyte, ioport;
  };
  void check_call(const CallResult& r, const char* what, CaseOutcome& out);
  std::vector<std::uint8_t> sent(unsigned channel);
  std::vector<std::uint8_t> read_inbuf();
  std::size_t rx_left();

  Machine machine_;
  WriteGuard guard_;
  Globals g_{};
  std::uint32_t main_depth_ = 0;
  std::shared_ptr<const Machine::Snapshot> snapshot_;
};

struct CampaignResult {
  std::uint64_t cases = 0;
  std::uint64_t violations = 0;  // cases with at least one violation
  std::map<std::string, std::uint64_t> per_kind;
  std::map<std::string, unsigned> stack_per_kind;  // deepest stack below the caller, bytes
  std::vector<std::string> first_violations;       // "case N (kind): what"
  std::vector<std::filesystem::path> reproducers;
  double seconds = 0;
};

// Runs cases [0, count) over `threads` rigs. Writes a reproducer file for
// every failing case into `reproducer_dir` (up to `max_reproducers`), when
// it is not empty.
CampaignResult run_console_campaign(const std::string& image_path, std::uint64_t count, unsigned threads,
                                    std::uint64_t seed, const std::filesystem::path& reproducer_dir,
                                    std::size_t max_reproducers = 1000);

// The greeting text as it appears on the line for each pass.
const std::vector<std::uint8_t>& greeting_bytes();

}  // namespace mpc555::bench
