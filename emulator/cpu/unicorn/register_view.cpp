#include "cpu/unicorn/register_view.hpp"

#include <malloc.h>
#include <string.h>
#include <sys/uio.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

namespace mpc555 {

namespace {

// How far past a pointer of the engine's handle the CPU state is looked
// for: in 2.0.1 it lies about 37 KiB into the CPU object.
constexpr std::size_t kReach = 128 * 1024;

std::uint32_t gpr_marker(unsigned n, std::uint32_t salt) { return (0x6D5A0000u + n * 0x01020301u) ^ salt; }
std::uint64_t fpr_marker(unsigned n) { return 0x4650520000000000ULL + n * 0x0102030405ULL; }

// r0-r31 as the CPU state holds them: host order, one after the other.
std::array<std::uint8_t, 128> gpr_pattern(std::uint32_t salt) {
  std::array<std::uint8_t, 128> p{};
  for (unsigned n = 0; n < 32; ++n) {
    const std::uint32_t v = gpr_marker(n, salt);
    std::memcpy(p.data() + 4 * n, &v, 4);
  }
  return p;
}

// This process's bytes at [addr, addr + size) up to the first that is not
// mapped, without a fault: the probe follows pointers it cannot trust.
std::size_t read_own(std::uintptr_t addr, std::size_t size, std::uint8_t* out) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(addr), size};
  const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::vector<std::uint8_t> saved_context(uc_engine* uc) {
  std::vector<std::uint8_t> bytes;
  uc_context* ctx = nullptr;
  if (uc_context_alloc(uc, &ctx) == UC_ERR_OK && uc_context_save(uc, ctx) == UC_ERR_OK) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(ctx);
    bytes.assign(p, p + uc_context_size(uc));
  }
  if (ctx) uc_context_free(ctx);
  return bytes;
}

// The one place `what` starts in `in`, if it is one.
template <typename Range, typename Pattern>
std::optional<std::size_t> only_place(const Range& in, const Pattern& what) {
  const auto first = std::search(in.begin(), in.end(), what.begin(), what.end());
  if (first == in.end() || std::search(first + 1, in.end(), what.begin(), what.end()) != in.end()) return std::nullopt;
  return static_cast<std::size_t>(first - in.begin());
}

struct Layout {
  std::size_t saved_r0;  // r0 in a saved context
  std::size_t f0;        // f0 from r0
  std::size_t stride;    // from one FPR to the next
  std::size_t word;      // in the engine's handle: the pointer the CPU state is found from
  std::size_t to_r0;     // from where that points to r0
};

struct ProbeCore {
  uc_engine* uc = nullptr;
  ProbeCore() {
    if (uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK) uc = nullptr;
  }
  ~ProbeCore() {
    if (uc) uc_close(uc);
  }
  bool set_gprs(std::uint32_t salt) {
    for (unsigned n = 0; n < 32; ++n) {
      const std::uint32_t v = gpr_marker(n, salt);
      if (uc_reg_write(uc, UC_PPC_REG_0 + static_cast<int>(n), &v) != UC_ERR_OK) return false;
    }
    return true;
  }
};

// Where the registers lie in a saved context, from markers a probe core
// holds; then which pointer of its handle leads to its live state: the
// place where the saved bytes from r0 on are found, and where new markers
// show at once.
std::optional<Layout> probe() {
  ProbeCore core;
  if (!core.uc || uc_ctl_set_cpu_model(core.uc, UC_CPU_PPC32_603E_V4_1) != UC_ERR_OK || !core.set_gprs(0)) {
    return std::nullopt;
  }
  for (unsigned n = 0; n < 32; ++n) {
    const std::uint64_t v = fpr_marker(n);
    if (uc_reg_write(core.uc, UC_PPC_REG_FPR0 + static_cast<int>(n), &v) != UC_ERR_OK) return std::nullopt;
  }
  const std::vector<std::uint8_t> ctx = saved_context(core.uc);
  Layout layout{};
  const auto r0 = only_place(ctx, gpr_pattern(0));
  std::array<std::uint8_t, 8> f0_bytes, f1_bytes;
  const std::uint64_t f0v = fpr_marker(0), f1v = fpr_marker(1);
  std::memcpy(f0_bytes.data(), &f0v, 8);
  std::memcpy(f1_bytes.data(), &f1v, 8);
  const auto f0 = only_place(ctx, f0_bytes);
  const auto f1 = only_place(ctx, f1_bytes);
  if (!r0 || !f0 || !f1 || *f0 < *r0 || *f1 <= *f0) return std::nullopt;
  layout.saved_r0 = *r0;
  layout.f0 = *f0 - *r0;
  layout.stride = *f1 - *f0;
  for (unsigned n = 0; n < 32; ++n) {
    std::uint64_t v;
    const std::size_t at = *f0 + n * layout.stride;
    if (at + 8 > ctx.size()) return std::nullopt;
    std::memcpy(&v, ctx.data() + at, 8);
    if (v != fpr_marker(n)) return std::nullopt;
  }
  const std::size_t tail = ctx.size() - *r0;
  const auto pattern = gpr_pattern(0);
  const auto* handle = reinterpret_cast<const std::uint8_t*>(core.uc);
  const std::size_t handle_size = malloc_usable_size(core.uc);
  std::vector<std::uint8_t> near(kReach), live(tail);
  std::optional<Layout> found;
  for (std::size_t word = 0; word + sizeof(std::uintptr_t) <= handle_size; word += sizeof(std::uintptr_t)) {
    std::uintptr_t p;
    std::memcpy(&p, handle + word, sizeof p);
    if (p < 4096) continue;
    const std::size_t got = read_own(p, near.size(), near.data());
    for (std::size_t from = 0; from + pattern.size() <= got;) {
      const void* hit = memmem(near.data() + from, got - from, pattern.data(), pattern.size());
      if (!hit) break;
      const std::size_t to_r0 = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - near.data());
      from = to_r0 + 1;
      if (found && to_r0 >= found->to_r0) break;
      const std::uintptr_t live_r0 = p + to_r0;
      if (read_own(live_r0, tail, live.data()) != tail || !std::equal(live.begin(), live.end(), ctx.begin() + *r0)) {
        continue;
      }
      // A copy of the state (the context just saved is one) keeps the old markers.
      constexpr std::uint32_t kSalt = 0x00FF00FF;
      std::array<std::uint8_t, 128> now{};
      const bool moves =
          core.set_gprs(kSalt) && read_own(live_r0, now.size(), now.data()) == now.size() && now == gpr_pattern(kSalt);
      if (!core.set_gprs(0)) return std::nullopt;
      if (!moves) continue;
      // The state lies inside the CPU object: the pointer nearest below
      // it points into that object, where every engine has it at the
      // same distance, and not to one allocated before it.
      found = layout;
      found->word = word;
      found->to_r0 = to_r0;
      break;
    }
  }
  return found;
}

const std::optional<Layout>& layout() {
  static const std::optional<Layout> found = probe();
  return found;
}

}  // namespace

std::optional<RegisterView> RegisterView::of(uc_struct* uc) {
  const std::optional<Layout>& l = layout();
  if (!l || l->word + sizeof(std::uintptr_t) > malloc_usable_size(uc)) return std::nullopt;
  const std::vector<std::uint8_t> ctx = saved_context(uc);
  if (ctx.size() <= l->saved_r0) return std::nullopt;
  const std::size_t tail = ctx.size() - l->saved_r0;
  const std::uint8_t* base;
  std::memcpy(&base, reinterpret_cast<const std::uint8_t*>(uc) + l->word, sizeof base);
  if (!base) return std::nullopt;
  const std::uint8_t* r0 = base + l->to_r0;
  // The layout held on the probe core of the same library: the state is
  // there, and this engine's must be the same bytes as its saved context.
  if (std::memcmp(r0, ctx.data() + l->saved_r0, tail) != 0) return std::nullopt;
  return RegisterView(r0, r0 + l->f0, l->stride);
}

}  // namespace mpc555
