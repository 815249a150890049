#pragma once
// Static worst-case stack depth of an image: the call graph from its
// disassembly (direct `bl` calls and `b` tail branches between functions),
// each function weighted with its frame as the compiler reports it
// (-fstack-usage) and as the code allocates it (`stwu r1,-N(r1)`).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mpc555::bench {

struct StackFunction {
  std::string name;           // qualified, without parameters ("serial::putchar")
  std::uint32_t addr = 0;
  int su_bytes = -1;          // -fstack-usage figure, -1 when the compiler gave none (assembly)
  bool su_dynamic = false;    // the compiler could not bound it
  int code_bytes = 0;         // frame that the code opens with stwu (0: frameless leaf)
  bool code_dynamic = false;  // stwux: a frame of run-time size
  std::set<std::string> calls;  // bl targets
  std::set<std::string> tails;  // b targets: the frame is gone when the callee runs
  bool indirect = false;        // bctrl/blrl: a callee the disassembly cannot name
};

struct StackChain {
  std::vector<std::string> path;  // outermost first
  unsigned bytes = 0;
};

struct StackAnalysis {
  std::map<std::string, StackFunction> functions;
  // Weighted by the compiler's figures (the code's frame where it has none).
  StackChain entry_su;   // deepest chain from the image's entry point
  StackChain module_su;  // deepest chain of a module function that nothing calls, called from `main`
  // Weighted by the frames the code opens.
  StackChain entry_code;
  StackChain module_code;
  std::vector<std::string> warnings;
  std::string entry;           // function at the entry point
  unsigned initial_frame = 0;  // the least that the entry's frame counts

  unsigned worst_su() const { return std::max(entry_su.bytes, module_su.bytes); }
  unsigned worst_code() const { return std::max(entry_code.bytes, module_code.bytes); }
};

// Parses `objdump -d -C` output and the .su files' text. `entry` is the
// address of the entry point (its frame counts at least `initial_frame`
// bytes: the start-up opens the first frame);
// `module_prefix` selects the functions that a program built on the module
// may call from `main` ("serial::").
StackAnalysis analyse_stack(std::string_view objdump, const std::vector<std::string>& su_texts,
                            std::uint32_t entry, const std::string& module_prefix = "serial::",
                            unsigned initial_frame = 64);

std::string describe(const StackChain& chain, const StackAnalysis& analysis, bool su_weights);

}  // namespace mpc555::bench
