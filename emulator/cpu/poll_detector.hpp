#pragma once
// Recognises a firmware poll loop from its register accesses alone.
//
// A pass runs from one read at the anchor (a register read at a fixed pc)
// to the next read at the same pc and address. Two consecutive passes that
// made the same accesses, with the same values, over the same number of
// instructions, and that were "clean" (the caller vouches for each access:
// reads, and stores that the bus says keep a pass idle), make a
// repetition. The caller then proves the loop idle by comparing the CPU
// state at two anchors: if the state repeats too, every later pass is the
// same until a model changes a value the loop reads.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace mpc555 {

class PollDetector {
 public:
  struct Access {
    std::uint32_t pc;
    std::uint32_t addr;
    std::uint32_t value;  // filled in by end()
    std::uint8_t width;
    bool write;
    std::uint16_t unused = 0;  // the compared bytes hold no padding
    std::uint64_t at = 0;      // instruction count of the access; not compared
    bool operator==(const Access& o) const { return std::memcmp(this, &o, offsetof(Access, at)) == 0; }
  };

  // Longest pass considered, in accesses and in instructions.
  static constexpr std::size_t kMaxAccesses = 64;
  static constexpr std::uint64_t kMaxInstructions = 1'000'000;

  PollDetector() = default;
  PollDetector(const PollDetector&) = delete;  // points into itself
  PollDetector& operator=(const PollDetector&) = delete;

  void reset() {
    anchored_ = false;
    prev_valid_ = false;
    tainted_ = false;
    cur().clear();
    prev().clear();
    ++pass_generation_;
  }

  // What an access does to the passes: goes on the one that runs, opens
  // a pass, or opens one as the anchor read closing a clean pass identical
  // to the clean pass before it.
  enum class Step : std::uint8_t { Within, Opened, Repeated };

  // An access is about to be made at instruction count `count`. `clean`
  // says whether it keeps a pass idle.
  [[gnu::always_inline]] Step begin(const Access& a, std::uint64_t count, bool clean) {
    // Most accesses go on the pass that runs.
    if (anchored_ && !opens_pass(a) && cur().size() < kMaxAccesses && count - anchor_count_ <= kMaxInstructions) {
      cur().append(a, count);
      if (!clean) tainted_ = true;
      return Step::Within;
    }
    return begin_other(a, count, clean);
  }

  // The access begun last is done, with this value read or written.
  void end(std::uint32_t value) {
    if (!cur().empty()) cur().back().value = value;
  }

  // Something happened in the current pass that is not idle.
  void taint() { tainted_ = true; }

  // Passes were accounted for without running, just before the access
  // begun last: it and the pass it opened come that much later.
  void shift(std::uint64_t instructions) {
    anchor_count_ += instructions;
    for (Access& a : cur().items()) a.at += instructions;
  }

  // The pass that the last repetition closed.
  std::span<const Access> pass() const { return prev().items(); }
  std::uint64_t pass_instructions() const { return prev_length_; }
  // Instruction count at the start of that pass.
  std::uint64_t pass_start() const { return closed_start_; }
  // Stays the same while pass() keeps its accesses and values (the `at`
  // of each aside) and pass_instructions() its length.
  std::uint64_t pass_generation() const { return pass_generation_; }

 private:
  bool opens_pass(const Access& a) const {
    return !a.write && a.pc == anchor_.pc && a.addr == anchor_.addr && a.width == anchor_.width;
  }

  [[gnu::noinline]] Step begin_other(const Access& access, std::uint64_t count, bool clean) {
    Access a = access;
    a.at = count;
    Step step = Step::Within;
    bool repeats = false;
    if (anchored_ && opens_pass(a)) {
      const std::uint64_t length = count - anchor_count_;
      repeats = !tainted_ && prev_valid_ && length == prev_length_ && cur() == prev();
      if (!tainted_) {
        std::swap(cur_, prev_);  // the pass just closed becomes the previous one
        if (!repeats) ++pass_generation_;
        prev_length_ = length;
        prev_valid_ = true;
        closed_start_ = anchor_count_;
      } else {
        prev_valid_ = false;
      }
      start_pass(a, count);
      step = repeats ? Step::Repeated : Step::Opened;
    } else if (!anchored_) {
      if (!a.write) {
        start_pass(a, count);
        step = Step::Opened;
      }
      prev_valid_ = false;
    } else {
      cur().push_back(a);
      if (cur().size() > kMaxAccesses || count - anchor_count_ > kMaxInstructions) {
        // The anchor is not part of a loop: try again from here.
        anchored_ = false;
        prev_valid_ = false;
        cur().clear();
        if (!a.write) {
          start_pass(a, count);
          step = Step::Opened;
        }
      }
    }
    if (!clean) tainted_ = true;
    return step;
  }

  void start_pass(const Access& a, std::uint64_t count) {
    anchored_ = true;
    anchor_ = a;
    anchor_count_ = count;
    tainted_ = false;
    cur().clear();
    cur().push_back(a);
  }

  // A pass's accesses, in a buffer of fixed size: the hot path allocates
  // nothing. One more than the longest pass: the access that overflows it
  // is held until the pass is dropped.
  class Pass {
   public:
    void clear() { n_ = 0; }
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    Access& push_back(const Access& a) { return items_[n_++] = a; }
    // Field by field: the access was just built in registers, and a copy
    // of it whole would load it back from where it was stored piecemeal.
    void append(const Access& a, std::uint64_t at) {
      Access& slot = items_[n_++];
      slot.pc = a.pc;
      slot.addr = a.addr;
      slot.value = a.value;
      slot.width = a.width;
      slot.write = a.write;
      slot.unused = 0;
      slot.at = at;
    }
    Access& back() { return items_[n_ - 1]; }
    std::span<Access> items() { return {items_.data(), n_}; }
    std::span<const Access> items() const { return {items_.data(), n_}; }
    bool operator==(const Pass& o) const {
      return n_ == o.n_ && std::equal(items_.begin(), items_.begin() + n_, o.items_.begin());
    }

   private:
    std::array<Access, kMaxAccesses + 1> items_{};
    std::size_t n_ = 0;
  };
  Pass& cur() { return *cur_; }
  const Pass& cur() const { return *cur_; }
  Pass& prev() { return *prev_; }
  const Pass& prev() const { return *prev_; }

  bool anchored_ = false;
  Access anchor_{};
  std::uint64_t anchor_count_ = 0;
  bool tainted_ = false;
  std::array<Pass, 2> passes_;
  Pass* cur_ = &passes_[0];  // the current pass; the other one is the previous
  Pass* prev_ = &passes_[1];
  bool prev_valid_ = false;
  std::uint64_t prev_length_ = 0;
  std::uint64_t closed_start_ = 0;
  std::uint64_t pass_generation_ = 0;
};

}  // namespace mpc555
