#include "stack_static.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace mpc555::bench {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// "UNS8 serial::putchar(UNS8)" or "serial::putchar(unsigned char)" -> "serial::putchar".
std::string bare_name(std::string_view text) {
  std::string s(text.substr(0, text.find('(')));
  s = trim(s);
  if (auto space = s.rfind(' '); space != std::string::npos) s.erase(0, space + 1);
  while (!s.empty() && (s.front() == '*' || s.front() == '&')) s.erase(0, 1);
  return s;
}

// Branch mnemonics: which ones save the return address in LR.
bool is_condition(std::string_view c) {
  static const char* const conds[] = {"lt",  "le",  "eq",   "ge",   "gt",  "nl",  "ne", "ng", "so", "ns",
                                      "un",  "nu",  "dnz",  "dz",   "dnzt", "dnzf", "dzt", "dzf", "t",  "f", "c"};
  for (const char* k : conds)
    if (c == k) return true;
  return false;
}

enum class Branch { None, Jump, Call };

Branch classify(std::string mnemonic) {
  while (!mnemonic.empty() && (mnemonic.back() == '+' || mnemonic.back() == '-')) mnemonic.pop_back();
  if (mnemonic.empty() || mnemonic[0] != 'b') return Branch::None;
  if (mnemonic == "b" || mnemonic == "ba") return Branch::Jump;
  if (mnemonic == "bl" || mnemonic == "bla") return Branch::Call;
  std::string_view base(mnemonic);
  base.remove_prefix(1);
  if (is_condition(base)) return Branch::Jump;
  if (base.ends_with("la") && is_condition(base.substr(0, base.size() - 2))) return Branch::Call;
  if (base.ends_with('l') && is_condition(base.substr(0, base.size() - 1))) return Branch::Call;
  if (base.ends_with('a') && is_condition(base.substr(0, base.size() - 1))) return Branch::Jump;
  return Branch::None;
}

struct Range {
  std::uint32_t addr;
  std::string name;
};

struct Walker {
  const std::map<std::string, StackFunction>& functions;
  std::function<unsigned(const StackFunction&)> weight;
  std::vector<std::string>& warnings;
  StackChain best;
  std::map<std::string, unsigned> best_at;  // deepest stack seen while each function runs
  std::map<std::string, std::vector<std::string>> path_at;
  std::vector<std::string> path;
  std::set<std::string> warned;

  // `below`: stack in use by the callers; the function's own frame comes on top.
  void visit(const std::string& name, unsigned below) {
    auto it = functions.find(name);
    if (it == functions.end()) return;
    if (std::find(path.begin(), path.end(), name) != path.end()) {
      if (warned.insert("recursion " + name).second)
        warnings.push_back("recursion through " + name + ": its depth is unbounded");
      return;
    }
    const StackFunction& f = it->second;
    const unsigned here = below + weight(f);
    path.push_back(name);
    auto seen = best_at.find(name);
    if (seen == best_at.end() || here > seen->second) {
      best_at[name] = here;
      path_at[name] = path;
    }
    if (here > best.bytes) best = StackChain{path, here};
    for (const auto& callee : f.calls) visit(callee, here);
    for (const auto& callee : f.tails) visit(callee, below);
    path.pop_back();
  }
};

void parse_objdump(std::string_view text, StackAnalysis& out, std::vector<Range>& ranges) {
  struct Branchsite {
    std::string from;
    std::uint32_t target;
    Branch kind;
  };
  std::vector<Branchsite> sites;
  std::string current;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // Function header: "003fa0f0 <serial::putchar(unsigned char)>:"
    if (!line.empty() && line[0] != ' ' && line.back() == ':' && line.find(" <") != std::string::npos) {
      auto lt = line.find(" <");
      std::uint32_t addr = static_cast<std::uint32_t>(std::strtoul(line.substr(0, lt).c_str(), nullptr, 16));
      std::string name = bare_name(line.substr(lt + 2, line.size() - lt - 4));
      current = name;
      auto& f = out.functions[name];
      f.name = name;
      f.addr = addr;
      ranges.push_back({addr, name});
      continue;
    }
    // Instruction: "  3fa0f4:\t94 21 ff f0 \tstwu    r1,-16(r1)"
    if (current.empty() || line.empty() || line[0] != ' ') continue;
    auto tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    auto tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    std::string insn = trim(std::string_view(line).substr(tab2 + 1));
    std::string mnemonic = insn.substr(0, insn.find_first_of(" \t"));
    std::string operands = trim(insn.size() > mnemonic.size() ? insn.substr(mnemonic.size()) : "");
    auto& f = out.functions[current];
    std::string bare = mnemonic;
    while (!bare.empty() && (bare.back() == '+' || bare.back() == '-')) bare.pop_back();
    if (mnemonic == "stwu" && operands.ends_with("(r1)") && operands.find(",-") != std::string::npos) {
      // stwu rS,-N(r1): the frame opens, whichever register holds the back chain.
      f.code_bytes = std::max(f.code_bytes, std::atoi(operands.c_str() + operands.find(",-") + 2));
    } else if (mnemonic == "stwux" && operands.starts_with("r1,r1,")) {
      f.code_dynamic = true;
    } else if (bare[0] == 'b' && (bare.ends_with("ctrl") || bare.ends_with("lrl"))) {
      f.indirect = true;
    } else if (Branch kind = classify(mnemonic); kind != Branch::None) {
      auto lt = operands.find('<');
      if (lt == std::string::npos) continue;
      std::string before = trim(operands.substr(0, lt));
      if (auto comma = before.rfind(','); comma != std::string::npos) before.erase(0, comma + 1);
      sites.push_back({current, static_cast<std::uint32_t>(std::strtoul(before.c_str(), nullptr, 16)), kind});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.addr < b.addr; });
  for (const auto& s : sites) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), s.target,
                               [](std::uint32_t a, const Range& r) { return a < r.addr; });
    if (it == ranges.begin()) continue;
    const Range& target = *std::prev(it);
    const bool self_call = s.kind == Branch::Call && target.addr == s.target;
    if (target.name == s.from && !self_call) continue;  // a branch within the function
    if (target.addr != s.target)
      out.warnings.push_back(s.from + " branches into the middle of " + target.name);
    auto& f = out.functions[s.from];
    (s.kind == Branch::Call ? f.calls : f.tails).insert(target.name);
  }
}

void parse_su(std::string_view text, StackAnalysis& out) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // "serial.cpp:12:6:UNS8 serial::putchar(UNS8)\t16\tstatic"
    auto tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    auto tab2 = line.find('\t', tab1 + 1);
    std::string where = line.substr(0, tab1);
    // file:line:col: then the declaration, which may itself hold "::".
    std::size_t colon = 0;
    for (int i = 0; i < 3 && colon != std::string::npos; ++i) colon = where.find(':', colon ? colon + 1 : 0);
    if (colon == std::string::npos) continue;
    std::string name = bare_name(std::string_view(where).substr(colon + 1));
    int bytes = std::atoi(line.c_str() + tab1 + 1);
    std::string qual = tab2 == std::string::npos ? "" : trim(line.substr(tab2 + 1));
    auto it = out.functions.find(name);
    if (it == out.functions.end()) continue;  // not linked into this image
    auto& f = it->second;
    if (f.su_bytes >= 0 && f.su_bytes != bytes)
      out.warnings.push_back(name + " has two stack-usage figures (" + std::to_string(f.su_bytes) + ", " +
                             std::to_string(bytes) + "): the larger counts");
    f.su_bytes = std::max(f.su_bytes, bytes);
    f.su_dynamic = f.su_dynamic || qual.find("dynamic") != std::string::npos;
  }
}

}  // namespace

StackAnalysis analyse_stack(std::string_view objdump, const std::vector<std::string>& su_texts,
                            std::uint32_t entry, const std::string& module_prefix, unsigned initial_frame) {
  StackAnalysis out;
  std::vector<Range> ranges;
  parse_objdump(objdump, out, ranges);
  for (const auto& su : su_texts) parse_su(su, out);

  std::string entry_name;
  for (const auto& r : ranges)
    if (r.addr == entry) entry_name = r.name;
  out.entry = entry_name;
  out.initial_frame = initial_frame;
  if (entry_name.empty()) {
    out.warnings.push_back("no function starts at the entry point");
    return out;
  }

  for (const auto& [name, f] : out.functions) {
    if (f.indirect) out.warnings.push_back(name + " makes an indirect call that the analysis cannot follow");
    if (f.su_dynamic || f.code_dynamic) out.warnings.push_back(name + " has a frame of run-time size");
  }

  std::set<std::string> called;
  for (const auto& [name, f] : out.functions) {
    for (const auto* set : {&f.calls, &f.tails})
      for (const auto& callee : *set)
        if (callee != name) called.insert(callee);
  }

  auto run = [&](auto weight, StackChain& entry_chain, StackChain& module_chain) {
    auto entry_weight = [&](const StackFunction& f) {
      unsigned w = weight(f);
      return f.name == entry_name ? std::max(w, initial_frame) : w;
    };
    Walker walk{out.functions, entry_weight, out.warnings, {}, {}, {}, {}, {}};
    walk.visit(entry_name, 0);
    entry_chain = walk.best;

    // A program built on the module calls its functions from main.
    auto main_at = walk.best_at.find("main");
    if (main_at == walk.best_at.end()) return;
    const std::vector<std::string> to_main = walk.path_at["main"];
    for (const auto& [name, f] : out.functions) {
      if (!name.starts_with(module_prefix) || called.count(name)) continue;
      Walker sub{out.functions, weight, out.warnings, {}, {}, {}, {}, {}};
      sub.path = to_main;
      sub.visit(name, main_at->second);
      if (sub.best.bytes > module_chain.bytes) module_chain = sub.best;
    }
  };
  run([](const StackFunction& f) { return static_cast<unsigned>(f.su_bytes >= 0 ? f.su_bytes : f.code_bytes); },
      out.entry_su, out.module_su);
  run([](const StackFunction& f) { return static_cast<unsigned>(f.code_bytes); }, out.entry_code,
      out.module_code);

  std::string from_code;
  for (const auto& [name, f] : out.functions)
    if (f.su_bytes < 0 && (called.count(name) || name == entry_name))
      from_code += (from_code.empty() ? "" : ", ") + name + " " + std::to_string(f.code_bytes);
  if (!from_code.empty())
    out.warnings.push_back("no stack-usage figure (assembly), frame taken from the code: " + from_code);
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  return out;
}

std::string describe(const StackChain& chain, const StackAnalysis& analysis, bool su_weights) {
  std::string text;
  for (const auto& name : chain.path) {
    auto it = analysis.functions.find(name);
    int w = 0;
    if (it != analysis.functions.end())
      w = su_weights && it->second.su_bytes >= 0 ? it->second.su_bytes : it->second.code_bytes;
    if (name == analysis.entry) w = std::max(w, static_cast<int>(analysis.initial_frame));
    if (!text.empty()) text += " > ";
    text += name + " " + std::to_string(w);
  }
  return text;
}

}  // namespace mpc555::bench
