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
constexpr std::uint32_t kLrMarker = 0x4C520A5B, kCtrMarker = 0x43545A5C, kXerMarker = 0x2A5B3C0D;
constexpr std::uint32_t kCrMarker = 0x12345678;  // the eight fields 1 to 8

template <typename T, std::size_t N>
std::array<std::uint8_t, sizeof(T) * N> bytes_of(const std::array<T, N>& values) {
  std::array<std::uint8_t, sizeof(T) * N> b{};
  std::memcpy(b.data(), values.data(), b.size());
  return b;
}

// r0-r31 as the CPU state holds them: host order, one after the other.
std::array<std::uint8_t, 128> gpr_pattern(std::uint32_t salt) {
  std::array<std::uint32_t, 32> v{};
  for (unsigned n = 0; n < 32; ++n) v[n] = gpr_marker(n, salt);
  return bytes_of(v);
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
template <typename Pattern>
std::optional<std::size_t> only_place(const std::vector<std::uint8_t>& in, const Pattern& what) {
  const auto first = std::search(in.begin(), in.end(), what.begin(), what.end());
  if (first == in.end() || std::search(first + 1, in.end(), what.begin(), what.end()) != in.end()) return std::nullopt;
  return static_cast<std::size_t>(first - in.begin());
}
std::optional<std::size_t> only_place(const std::vector<std::uint8_t>& in, std::uint32_t word) {
  return only_place(in, bytes_of(std::array<std::uint32_t, 1>{word}));
}

// The one 32-bit place that holds `was` in `before` and `now` in `after`:
// a register whose writes the library works on (the MSR, the FPSCR).
std::optional<std::size_t> only_change(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                                       std::uint32_t was, std::uint32_t now) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i + 4 <= std::min(before.size(), after.size()); ++i) {
    std::uint32_t a, b;
    std::memcpy(&a, before.data() + i, 4);
    std::memcpy(&b, after.data() + i, 4);
    if (a != was || b != now) continue;
    if (at) return std::nullopt;
    at = i;
  }
  return at;
}

// An engine's core, its registers set to markers; what it held is put
// back when the probe is done.
struct ProbeCore {
  uc_engine* uc;
  uc_context* held = nullptr;
  explicit ProbeCore(uc_engine* engine) : uc(engine) {
    if (uc_context_alloc(uc, &held) != UC_ERR_OK || uc_context_save(uc, held) != UC_ERR_OK) held = nullptr;
  }
  ~ProbeCore() {
    if (!held) return;
    uc_context_restore(uc, held);
    uc_context_free(held);
  }
  ProbeCore(const ProbeCore&) = delete;
  ProbeCore& operator=(const ProbeCore&) = delete;
  bool write(int id, std::uint64_t v) { return uc_reg_write(uc, id, &v) == UC_ERR_OK; }
  std::optional<std::uint32_t> read(int id) {
    std::uint32_t v = 0;
    if (uc_reg_read(uc, id, &v) != UC_ERR_OK) return std::nullopt;
    return v;
  }
  bool set_gprs(std::uint32_t salt) {
    for (unsigned n = 0; n < 32; ++n) {
      if (!write(UC_PPC_REG_0 + static_cast<int>(n), gpr_marker(n, salt))) return false;
    }
    return true;
  }
};

// Where each register lies in a saved context (all from r0 on), with the
// context that shows the markers.
struct InContext {
  RegisterView::Layout at;
  std::size_t r0 = 0;
  std::vector<std::uint8_t> ctx;
};

std::optional<InContext> find_in_context(ProbeCore& core) {
  // The MSR and the FPSCR as the library reset them, then with bits that
  // change nothing else: FP and ME, and the five exception enables.
  const auto msr = core.read(UC_PPC_REG_MSR);
  const auto fpscr = core.read(UC_PPC_REG_FPSCR);
  if (!msr || !fpscr) return std::nullopt;
  const std::uint32_t msr_now = *msr ^ 0x3000, fpscr_now = *fpscr ^ 0xF8;
  const std::vector<std::uint8_t> reset = saved_context(core.uc);
  if (!core.set_gprs(0) || !core.write(UC_PPC_REG_LR, kLrMarker) || !core.write(UC_PPC_REG_CTR, kCtrMarker) ||
      !core.write(UC_PPC_REG_XER, kXerMarker) || !core.write(UC_PPC_REG_CR, kCrMarker) ||
      !core.write(UC_PPC_REG_MSR, msr_now) || !core.write(UC_PPC_REG_FPSCR, fpscr_now) ||
      core.read(UC_PPC_REG_MSR) != msr_now || core.read(UC_PPC_REG_FPSCR) != fpscr_now) {
    return std::nullopt;
  }
  for (unsigned n = 0; n < 32; ++n) {
    if (!core.write(UC_PPC_REG_FPR0 + static_cast<int>(n), fpr_marker(n))) return std::nullopt;
  }
  InContext found;
  found.ctx = saved_context(core.uc);
  const std::vector<std::uint8_t>& ctx = found.ctx;
  const auto r0 = only_place(ctx, gpr_pattern(0));
  const auto f0 = only_place(ctx, bytes_of(std::array<std::uint64_t, 1>{fpr_marker(0)}));
  const auto f1 = only_place(ctx, bytes_of(std::array<std::uint64_t, 1>{fpr_marker(1)}));
  const auto cr = only_place(ctx, bytes_of(std::array<std::uint32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  const std::optional<std::size_t> at[] = {f0,
                                           cr,
                                           only_place(ctx, kLrMarker),
                                           only_place(ctx, kCtrMarker),
                                           only_place(ctx, kXerMarker),
                                           only_change(reset, ctx, *msr, msr_now),
                                           only_change(reset, ctx, *fpscr, fpscr_now)};
  if (!r0 || !f1 || *f1 <= f0.value_or(*f1)) return std::nullopt;
  for (const auto& a : at) {
    if (!a || *a < *r0) return std::nullopt;
  }
  const auto from_r0 = [&](const std::optional<std::size_t>& a) { return *a - *r0; };
  found.r0 = *r0;
  found.at = RegisterView::Layout{from_r0(f0), *f1 - *f0, from_r0(cr), from_r0(at[2]), from_r0(at[3]),
                                  from_r0(at[4]), from_r0(at[5]), from_r0(at[6])};
  for (unsigned n = 0; n < 32; ++n) {
    const std::size_t place = *f0 + n * found.at.fpr_stride;
    std::uint64_t v;
    if (place + 8 > ctx.size()) return std::nullopt;
    std::memcpy(&v, ctx.data() + place, 8);
    if (v != fpr_marker(n)) return std::nullopt;
  }
  return found;
}

// Where the state lies for every engine: a pointer in the handle and the
// distance from where it points to r0.
struct Place {
  std::size_t word;   // in the handle
  std::size_t to_r0;  // from where that points
  std::size_t saved_r0;
  RegisterView::Layout layout;
};

// Which pointer of the engine's handle leads to its live state: the
// place where the saved bytes from r0 on are found, and where new markers
// show at once (a copy, as the context just saved is one, keeps the old).
std::optional<Place> probe(uc_engine* uc) {
  ProbeCore core(uc);
  if (!core.held) return std::nullopt;
  const std::optional<InContext> in = find_in_context(core);
  if (!in) return std::nullopt;
  const std::size_t tail = in->ctx.size() - in->r0;
  const auto pattern = gpr_pattern(0);
  const auto* handle = reinterpret_cast<const std::uint8_t*>(core.uc);
  const std::size_t handle_size = malloc_usable_size(core.uc);
  std::vector<std::uint8_t> near(kReach), live(tail);
  std::optional<Place> found;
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
      if (read_own(live_r0, tail, live.data()) != tail ||
          !std::equal(live.begin(), live.end(), in->ctx.begin() + static_cast<std::ptrdiff_t>(in->r0))) {
        continue;
      }
      constexpr std::uint32_t kSalt = 0x00FF00FF;
      std::array<std::uint8_t, 128> now{};
      const bool moves =
          core.set_gprs(kSalt) && read_own(live_r0, now.size(), now.data()) == now.size() && now == gpr_pattern(kSalt);
      if (!core.set_gprs(0)) return std::nullopt;
      if (!moves) continue;
      // The state lies inside the CPU object: the pointer nearest below
      // it points into that object, where every engine has it at the
      // same distance, and not to one allocated before it.
      found = Place{word, to_r0, in->r0, in->at};
      break;
    }
  }
  return found;
}

// Found on the first engine made, once for all.
const std::optional<Place>& place(uc_engine* first) {
  static const std::optional<Place> found = [first] {
    std::optional<Place> p = probe(first);
    malloc_trim(0);  // the probe's copies of the state, freed, go back to the system
    return p;
  }();
  return found;
}

}  // namespace

std::optional<RegisterView> RegisterView::of(uc_struct* uc) {
  const std::optional<Place>& p = place(uc);
  if (!p || p->word + sizeof(std::uintptr_t) > malloc_usable_size(uc)) return std::nullopt;
  const std::vector<std::uint8_t> ctx = saved_context(uc);
  if (ctx.size() <= p->saved_r0) return std::nullopt;
  const std::uint8_t* base;
  std::memcpy(&base, reinterpret_cast<const std::uint8_t*>(uc) + p->word, sizeof base);
  if (!base) return std::nullopt;
  const std::uint8_t* r0 = base + p->to_r0;
  // The place held on the first engine of the same library: the state is
  // there, and this engine's must be the same bytes as its saved context.
  if (std::memcmp(r0, ctx.data() + p->saved_r0, ctx.size() - p->saved_r0) != 0) return std::nullopt;
  return RegisterView(r0, p->layout, p->saved_r0);
}

}  // namespace mpc555
