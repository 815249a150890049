#pragma once
// The registers an idle proof compares, read where Unicorn keeps them.
// Unicorn 2.0.1 serves its register interface one register per call
// through a switch: the 70 of them cost about 160 ns that way, and a
// located access's base register another 20. The library keeps them in
// its CPU state, of which a saved context is a byte copy. Where that state
// lies, and each register in it, is found once per process on the first
// engine's core (its registers set to markers, then put back); each
// engine checks the place against a context it saves before it reads
// there. Where anything does not match, there is no view and the
// register interface serves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

struct uc_struct;

namespace mpc555 {

class RegisterView {
 public:
  // Where the registers lie, in bytes from r0 (r1 to r31 follow it).
  struct Layout {
    std::size_t f0, fpr_stride;
    std::size_t cr0;  // the eight CR fields, a word each, CR0 first
    std::size_t lr, ctr, xer, msr, fpscr;
  };

  // A view of the core of `uc` (its CPU made, as the first register
  // access makes it), or none.
  static std::optional<RegisterView> of(uc_struct* uc);

  std::uint32_t gpr(unsigned n) const { return word(4 * n); }
  // r0-r31 widened into `out`, in one copy.
  void gprs(std::uint64_t* out) const {
    std::uint32_t g[32];
    std::memcpy(g, r0_, sizeof g);
    for (unsigned n = 0; n < 32; ++n) out[n] = g[n];
  }
  std::uint64_t fpr(unsigned n) const {
    std::uint64_t v;
    std::memcpy(&v, r0_ + at_.f0 + at_.fpr_stride * n, 8);
    return v;
  }
  // As the interface reads them: CR from its fields, XER without the SO,
  // OV and CA the library keeps apart.
  std::uint32_t cr() const {
    std::uint32_t v = 0;
    for (unsigned f = 0; f < 8; ++f) v = (v << 4) | word(at_.cr0 + 4 * f);
    return v;
  }
  std::uint32_t lr() const { return word(at_.lr); }
  std::uint32_t ctr() const { return word(at_.ctr); }
  std::uint32_t xer() const { return word(at_.xer); }
  std::uint32_t msr() const { return word(at_.msr); }
  std::uint32_t fpscr() const { return word(at_.fpscr); }
  // The live place of the field at `offset` in a saved context, when it
  // lies in the part the view was checked over (from r0 on).
  std::uint8_t* live(std::size_t offset) const {
    return offset >= saved_r0_ ? const_cast<std::uint8_t*>(r0_) + (offset - saved_r0_) : nullptr;
  }

 private:
  RegisterView(const std::uint8_t* r0, const Layout& at, std::size_t saved_r0)
      : r0_(r0), at_(at), saved_r0_(saved_r0) {}
  std::uint32_t word(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, r0_ + at, 4);
    return v;
  }
  const std::uint8_t* r0_;
  Layout at_;
  std::size_t saved_r0_;  // where r0 lies in a saved context
};

}  // namespace mpc555
