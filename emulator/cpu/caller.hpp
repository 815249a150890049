#pragma once
// Machine::call(): a function of the image called as the firmware would,
// with a frame below the stack pointer that calls in a row reuse, and a
// return address that is a return only inside the call.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cpu/machine_types.hpp"
#include "loader/image.hpp"

namespace mpc555 {

class Caller {
 public:
  struct State {
    // The frame the last call set up, and the stack pointer it was made below.
    struct Frame {
      std::uint32_t base;
      std::uint32_t frame;
    };
    std::optional<Frame> frame;
  };

  explicit Caller(const Image& image);

  void reset() { s_ = State{}; }
  State save() const { return s_; }
  void restore(const State& state) { s_ = state; }
  // A fetch from the return address ends a call.
  bool armed() const { return armed_; }

  CallResult call(Machine& machine, std::string_view function, std::initializer_list<std::uint32_t> args,
                  std::uint64_t budget);

 private:
  std::uint32_t symbol(const char* name, std::uint32_t fallback) const;

  std::map<std::string, std::uint32_t, std::less<>> symbols_;
  State s_;
  bool armed_ = false;
};

}  // namespace mpc555
