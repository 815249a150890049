#pragma once
// The general and floating-point registers read where Unicorn keeps them.
// Unicorn 2.0.1 serves its register interface one register per call
// through a switch: the 64 of them an idle proof compares cost about
// 130 ns that way, and a located access's base register another 20. The
// library keeps them in its CPU state, of which a saved context is a byte
// copy. Where that state lies, and the registers in it, is found once per
// process on a probe core; each engine checks the place against a context
// it saves before it reads there. Where anything does not match, there is
// no view and the register interface serves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

struct uc_struct;

namespace mpc555 {

class RegisterView {
 public:
  // A view of the core of `uc` (its CPU made, as the first register
  // access makes it), or none.
  static std::optional<RegisterView> of(uc_struct* uc);

  std::uint32_t gpr(unsigned n) const {
    std::uint32_t v;
    std::memcpy(&v, r0_ + 4 * n, 4);
    return v;
  }
  std::uint64_t fpr(unsigned n) const {
    std::uint64_t v;
    std::memcpy(&v, f0_ + stride_ * n, 8);
    return v;
  }

 private:
  RegisterView(const std::uint8_t* r0, const std::uint8_t* f0, std::size_t stride)
      : r0_(r0), f0_(f0), stride_(stride) {}
  const std::uint8_t* r0_;
  const std::uint8_t* f0_;
  std::size_t stride_;
};

}  // namespace mpc555
