#include "planted.hpp"

#include <array>
#include <cstdint>

namespace mpc555::bench {

namespace {

constexpr std::uint32_t kBlr = 0x4E800020;

void write_code(Machine& m, std::uint32_t at, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t w : words) {
    m.write32(at, w);
    at += 4;
  }
}

}  // namespace

void plant_write_past_inbuf(Machine& m) {
  const std::uint32_t target = m.addr_of("serial::inbuf") + 128;
  write_code(m, m.addr_of("serial::getn"),
             {0x3D200000u | (target >> 16),     // lis   r9,target@h
              0x61290000u | (target & 0xFFFF),  // ori   r9,r9,target@l
              0x98690000u,                      // stb   r3,0(r9)
              0x38600000u,                      // li    r3,0
              kBlr});
}

void plant_missing_service(Machine& m) { write_code(m, m.addr_of("serial::ClearWatchdog"), {kBlr}); }

}  // namespace mpc555::bench
