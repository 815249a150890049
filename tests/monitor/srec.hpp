#pragma once
// S-record text for the load tests: records as a host tool writes them,
// and the ways to break one.
#include <cstdint>
#include <string>
#include <vector>

namespace montest {

// One record of `type` (0-9) with the address in as many bytes as the type
// takes, CR LF after it. `count_delta` and `sum_delta` spoil the byte count
// and the checksum.
std::string srec(unsigned type, std::uint32_t addr, const std::vector<std::uint8_t>& data, int count_delta = 0,
                 int sum_delta = 0);

// `data` at `addr` as S3 records of `per_record` bytes, an S5 count and an
// S7 end record with `entry`.
std::string srec_file(std::uint32_t addr, const std::vector<std::uint8_t>& data, std::uint32_t entry,
                      unsigned per_record = 32);

}  // namespace montest
