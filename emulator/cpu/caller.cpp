#include "cpu/caller.hpp"

#include <stdexcept>

#include "cpu/machine.hpp"
#include "cpu/memory_map.hpp"

namespace mpc555 {

Caller::Caller(const Image& image) {
  for (const char* name : {"_SDA_BASE_", "_SDA2_BASE_", "__SP_INIT", "__SP_END"}) {
    if (auto s = image.find(name)) symbols_[name] = s->addr;
  }
}

std::uint32_t Caller::symbol(const char* name, std::uint32_t fallback) const {
  auto it = symbols_.find(name);
  return it != symbols_.end() ? it->second : fallback;
}

CallResult Caller::call(Machine& m, std::string_view function, std::initializer_list<std::uint32_t> args,
                        std::uint64_t budget) {
  if (args.size() > 8) throw std::invalid_argument("call: at most 8 arguments (r3 to r10)");
  const std::uint32_t entry = m.addr_of(function);
  unsigned r = 3;
  for (std::uint32_t a : args) m.set_gpr(r++, a);
  // The frame goes below r1 if r1 lies in the stack, else at its top; its
  // back chain ends the chain. A call made while r1 is still the frame of
  // the call before reuses that frame, so calls in a row do not sink.
  const std::uint32_t sp_init = symbol("__SP_INIT", map::kSramEnd);
  const std::uint32_t sp_end = symbol("__SP_END", map::kSramBase);
  const std::uint32_t sp = m.gpr(1);
  const std::uint32_t base = s_.frame && s_.frame->frame == sp ? s_.frame->base
                             : sp > sp_end && sp <= sp_init    ? sp
                                                               : sp_init;
  const std::uint32_t frame = (base - 16) & ~15u;
  s_.frame = State::Frame{base, frame};
  m.write32(frame, 0);
  m.set_gpr(1, frame);
  if (auto it = symbols_.find("_SDA2_BASE_"); it != symbols_.end()) m.set_gpr(2, it->second);
  if (auto it = symbols_.find("_SDA_BASE_"); it != symbols_.end()) m.set_gpr(13, it->second);
  m.set_lr(map::kCallTrap);
  m.set_pc(entry);
  armed_ = true;
  struct Disarm {
    bool& armed;
    ~Disarm() { armed = false; }
  } disarm{armed_};
  CallResult result{m.run(RunLimits{std::nullopt, budget}), 0};
  result.r3 = m.gpr(3);
  return result;
}

}  // namespace mpc555
