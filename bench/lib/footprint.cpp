#include "footprint.hpp"

#include <elf.h>

#include <set>

#include "loader/image.hpp"
#include "module_functions.hpp"

namespace mpc555::bench {

namespace {

// The vector table of hello-flash: 0x10000 up to the start-up at 0x12000.
constexpr std::uint32_t kVectorsBegin = 0x10000;
constexpr std::uint32_t kVectorsEnd = 0x12000;

}  // namespace

Footprint measure_footprint(const std::string& elf_path) {
  const Image image = Image::load(elf_path);
  Footprint fp;
  std::set<std::string> present;
  for (const Symbol& sym : image.symbols()) {
    if (sym.type == STT_FUNC && sym.size != 0) present.insert(sym.name);
  }
  for (const Section& sh : image.sections()) {
    if (sh.type == SHT_SYMTAB || !(sh.flags & SHF_ALLOC) || sh.size == 0) continue;
    if (sh.flags & SHF_EXECINSTR) {
      if (sh.addr >= kVectorsBegin && sh.addr < kVectorsEnd)
        fp.vectors += sh.size;
      else
        fp.code += sh.size;
    } else if (!(sh.flags & SHF_WRITE)) {
      fp.rodata += sh.size;
    } else if (sh.type == SHT_NOBITS) {
      fp.bss += sh.size;
    } else {
      fp.data += sh.size;
    }
  }
  for (const char* name : support::kModuleFunctions)
    if (!present.count(name)) fp.missing.push_back(name);
  return fp;
}

}  // namespace mpc555::bench
