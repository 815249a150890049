#pragma once
// One start of the core, with the pauses the adapter makes for its own
// sake served before it returns: the machine sees a start end by its own
// stop, the library's error, or a pause it need only go on from.
#include <cstdint>
#include <string>

#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/served_instructions.hpp"
#include "cpu/unicorn/split_page.hpp"

namespace mpc555 {

class CoreRun {
 public:
  CoreRun(Engine& engine, ServedInstructions& served, SplitPage& split, AccessLocator& locator)
      : engine_(engine), served_(served), split_(split), locator_(locator) {}

  struct Ran {
    std::string error;    // why the library ended the start, if it did
    bool paused = false;  // the adapter's own pause, served: start again where the core stands
  };
  Ran start(std::uint32_t pc);

 private:
  Engine& engine_;
  ServedInstructions& served_;
  SplitPage& split_;
  AccessLocator& locator_;
};

}  // namespace mpc555
