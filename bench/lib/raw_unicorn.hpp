#pragma once
// The baseline the emulator's speed is measured against: the same guest code
// in a bare Unicorn core with the chip's memory map (flash, SRAM, register
// space) and nothing else, no hooks and no models.
#include <cstdint>

#include "loader/image.hpp"
#include "measure.hpp"

namespace mpc555::bench {

// The guest's first counted loop (from its first `bdnz` back to the target),
// run `passes` times with nothing hooked, or with `block_hook` an empty
// callback at every block start: the least a core that counts its
// instructions per block pays. Speed::value is in MIPS.
Speed raw_loop_mips(const Image& image, std::uint64_t passes, bool block_hook = false);

// Which of the firmware's waits the raw poll runs in: every register reads
// 0, so the first transmit wait polls a TDRE that never comes; or every
// register reads TDRE|TC and never RDRF, so the greeting goes out and the
// console's receive wait polls for a key that never comes.
enum class RawWait : std::uint8_t { Transmit, Receive };

// `image` run from its entry with every register-space access a callback
// (reads as `wait` says, writes dropped) until it has serviced the
// watchdog `passes` times in that wait. `counting` adds what a core that
// counts exactly pays at the least: a block hook that adds up the
// instructions of every block, and one register read (the pc) at every
// register read. Speed::value is in passes (services) per host second.
Speed raw_poll_passes_per_second(const Image& image, std::uint64_t passes, bool counting = false,
                                 RawWait wait = RawWait::Transmit);

}  // namespace mpc555::bench
