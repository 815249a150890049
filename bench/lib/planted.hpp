#pragma once
// Deliberately broken copies of an image, made in a machine's memory, that
// prove the campaigns catch what they are meant to catch.
#include "cpu/machine.hpp"

namespace mpc555::bench {

// serial::getn becomes "store a byte at inbuf[128] and return 0".
void plant_write_past_inbuf(Machine& machine);

// serial::ClearWatchdog returns at once: no wait services the watchdog.
void plant_missing_service(Machine& machine);

}  // namespace mpc555::bench
