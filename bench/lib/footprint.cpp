#include "footprint.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

namespace mpc555::bench {

namespace {

// The vector table of hello-flash: 0x10000 up to the start-up at 0x12000.
constexpr std::uint32_t kVectorsBegin = 0x10000;
constexpr std::uint32_t kVectorsEnd = 0x12000;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};
struct ElfDeleter {
  void operator()(Elf* e) const { elf_end(e); }
};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  if (status != 0 || !out) return name;
  std::string text = out.get();
  // Functions demangle with their parameter list; keep the qualified name.
  if (auto paren = text.find('('); paren != std::string::npos) text.erase(paren);
  return text;
}

}  // namespace

const std::vector<std::string>& required_functions() {
  static const std::vector<std::string> names = {
      "serial::InitCom",    "serial::ClearWatchdog", "serial::ReadyToSend", "serial::putchar",
      "serial::putch",      "serial::puts",          "serial::SerialReady", "serial::ReadSerialPort",
      "serial::GetSByte",   "serial::kbhit",         "serial::GetString",   "serial::getn",
      "serial::tohex",      "serial::hexvalue",      "serial::StrHexNum",   "serial::GetAddr",
      "serial::LowNibble",  "serial::HighNibble",    "serial::HiByte",      "serial::LoByte",
      "serial::strlength",  "serial::reverse",       "serial::itoa",        "serial::htoa",
      "serial::puth",       "serial::puti",          "inithw"};
  return names;
}

Footprint measure_footprint(const std::string& elf_path) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf: " + std::string(elf_errmsg(-1)));
  Fd fd{open(elf_path.c_str(), O_RDONLY)};
  if (fd.fd < 0) throw std::runtime_error(elf_path + ": cannot open");
  std::unique_ptr<Elf, ElfDeleter> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw std::runtime_error(elf_path + ": not an ELF file");

  Footprint fp;
  std::set<std::string> present;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    if (sh.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data || sh.sh_entsize == 0) continue;
      for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
        if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
        if (const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name)) present.insert(demangle(name));
      }
      continue;
    }
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
    const auto size = static_cast<std::uint32_t>(sh.sh_size);
    if (sh.sh_flags & SHF_EXECINSTR) {
      if (sh.sh_addr >= kVectorsBegin && sh.sh_addr < kVectorsEnd)
        fp.vectors += size;
      else
        fp.code += size;
    } else if (!(sh.sh_flags & SHF_WRITE)) {
      fp.rodata += size;
    } else if (sh.sh_type == SHT_NOBITS) {
      fp.bss += size;
    } else {
      fp.data += size;
    }
  }
  for (const auto& name : required_functions())
    if (!present.count(name)) fp.missing.push_back(name);
  return fp;
}

}  // namespace mpc555::bench
