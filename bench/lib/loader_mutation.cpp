#include "loader_mutation.hpp"

#include <algorithm>
#include <exception>

#include "loader/image.hpp"

namespace mpc555::bench {

namespace {

std::uint64_t next(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4 && at + i < v.size(); ++i) v[at + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
}
std::uint32_t get32(const std::vector<std::uint8_t>& v, std::size_t at) {
  std::uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x = (x << 8) | (at + i < v.size() ? v[at + i] : 0);
  return x;
}

}  // namespace

std::vector<std::uint8_t> mutate_elf(const std::vector<std::uint8_t>& seed, std::uint64_t& s) {
  std::vector<std::uint8_t> v = seed;
  static const std::uint32_t boundary[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                           0xFFFFFFF0, 0x3FFFFF, 0x400000, 0x3F9800, 0x70000};
  // Offsets worth hitting: the ELF header, the program and section header tables.
  const std::uint32_t phoff = get32(v, 28), shoff = get32(v, 32);
  for (unsigned n = 1 + next(s) % 4; n > 0 && !v.empty(); --n) {
    switch (next(s) % 8) {
      case 0: v.resize(next(s) % (v.size() + 1)); break;  // truncate
      case 1: for (unsigned k = next(s) % 64; k > 0; --k) v.push_back(static_cast<std::uint8_t>(next(s))); break;
      case 2: v[next(s) % v.size()] ^= static_cast<std::uint8_t>(1u << (next(s) % 8)); break;
      case 3: v[next(s) % v.size()] = static_cast<std::uint8_t>(next(s)); break;
      case 4: put32(v, (next(s) % 13) * 4, boundary[next(s) % std::size(boundary)]); break;  // ELF header word
      case 5: put32(v, phoff + (next(s) % 16) * 4, boundary[next(s) % std::size(boundary)]); break;
      case 6: put32(v, shoff + (next(s) % 80) * 4, boundary[next(s) % std::size(boundary)]); break;
      default: {  // copy a block of the file over another place in it
        const std::size_t from = next(s) % v.size(), to = next(s) % v.size();
        const std::size_t len = std::min<std::size_t>({next(s) % 64, v.size() - from, v.size() - to});
        const std::vector<std::uint8_t> block(v.begin() + from, v.begin() + from + len);
        std::copy(block.begin(), block.end(), v.begin() + to);
      }
    }
  }
  return v;
}

MutationResult mutate_loader(const std::vector<std::vector<std::uint8_t>>& seeds, std::uint64_t iterations,
                             std::uint64_t seed) {
  MutationResult r;
  std::uint64_t s = seed;
  const std::string name = "mutant.elf";
  for (std::uint64_t i = 0; i < iterations && !seeds.empty(); ++i) {
    const auto input = mutate_elf(seeds[next(s) % seeds.size()], s);
    ++r.execs;
    try {
      const Image image = Image::from_bytes(name, input);
      ++r.accepted;
    } catch (const ImageError& e) {
      ++r.refused;
      const std::string m = e.what();
      if (m.rfind(name + ": ", 0) != 0 || m.size() <= name.size() + 2 || m.find('\n') != std::string::npos)
        r.findings.push_back("refusal is not one clear line: \"" + m + "\"");
    } catch (const std::exception& e) {
      r.findings.push_back(std::string("unexpected exception: ") + e.what());
    }
  }
  return r;
}

}  // namespace mpc555::bench
