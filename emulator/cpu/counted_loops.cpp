#include "cpu/counted_loops.hpp"

#include <algorithm>
#include <cstring>

#include "cpu/byte_order.hpp"
#include "cpu/ppc_decode.hpp"

namespace mpc555 {

namespace {

// Handing a loop over costs some 15 us (register copies, XER through saved
// contexts, two starts): below this many instructions the main core runs
// the loop itself.
constexpr std::uint64_t kMinInstructions = 100'000;
// A stop request waits at most one hand-over: some tens of milliseconds.
constexpr std::uint64_t kMaxInstructions = 1ULL << 26;

}  // namespace

void CountedLoops::judge(std::uint32_t pc, std::uint32_t size) {
  judged_.pc = pc;
  judged_.size = size;
  judged_.counted = false;
  if (size < 4 || size > kMaxBytes || size % 4 != 0) return;
  const std::uint8_t* code = memory_.host(pc, size);
  if (!code) return;
  std::memcpy(judged_.code.data(), code, size);
  const auto back = ppc::bdnz_displacement(load_be32(code + size - 4));
  if (!back || *back != -static_cast<std::int32_t>(size - 4)) return;
  for (std::uint32_t i = 0; i + 4 < size; i += 4) {
    if (!ppc::register_only(load_be32(code + i))) return;
  }
  judged_.counted = true;
}

bool CountedLoops::same_code() const {
  const std::uint8_t* code = memory_.host(judged_.pc, judged_.size);
  return code && std::memcmp(code, judged_.code.data(), judged_.size) == 0;
}

bool CountedLoops::takes(std::uint32_t pc, std::uint32_t size, std::uint64_t executed) {
  if (!may_take(pc, size, executed)) return false;
  if (pc != judged_.pc || size != judged_.size || (judged_.counted && !same_code())) judge(pc, size);
  if (!judged_.counted) return false;
  const std::uint32_t insns = size / 4;
  const std::uint32_t ctr = engine_.reg(Reg::Ctr);
  const std::uint64_t left = ctr ? ctr : 1ULL << 32;  // bdnz from 0 wraps first
  const std::uint64_t stop_at = deadlines_.stop_at();
  const std::uint64_t room = stop_at > executed ? (stop_at - executed) / insns : 0;
  const std::uint64_t passes = std::min({left, room, kMaxInstructions / insns});
  if (passes * insns < kMinInstructions || debug_.stops_in(pc, pc + size)) {
    declined_next_ = executed + insns;
    declined_stop_at_ = stop_at;
    return false;
  }
  declined_next_ = kNoCount;
  plan_ = Plan{passes, left};
  return true;
}

void CountedLoops::run() {
  const std::uint32_t pc = judged_.pc, size = judged_.size;
  switch (second_.run(engine_, {judged_.code.data(), size}, plan_.passes)) {
    case SecondCore::Outcome::NoCore:
      enabled_ = false;  // the main core runs every loop, as it can
      return;
    case SecondCore::Outcome::NotAsJudged:
      judged_.counted = false;  // the main core runs it itself
      return;
    case SecondCore::Outcome::Ran: break;
  }
  engine_.set_reg(Reg::Pc, plan_.passes == plan_.left ? pc + size : pc);
  clock_.skip(plan_.passes * (size / 4));
  handed_over_ += plan_.passes;
}

}  // namespace mpc555
