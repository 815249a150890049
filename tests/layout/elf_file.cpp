#include "elf_file.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace layout {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};
struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what + ": " + elf_errmsg(-1));
}

// "serial::puts(unsigned char const*)" -> "serial::puts"; C names unchanged.
std::string plain_name(const char* raw) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> out(abi::__cxa_demangle(raw, nullptr, nullptr, &status));
  if (status != 0 || !out) {
    return raw;
  }
  std::string name = out.get();
  if (auto paren = name.find('('); paren != std::string::npos) {
    name.erase(paren);
  }
  return name;
}

}  // namespace

ElfFile::ElfFile(const std::string& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    fail(path, "libelf initialisation");
  }
  const Fd fd{::open(path.c_str(), O_RDONLY)};
  if (fd.fd < 0) {
    throw std::runtime_error(path + ": cannot open");
  }
  std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    fail(path, "not an ELF file");
  }

  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) {
    fail(path, "header");
  }
  header = {ehdr.e_ident[EI_CLASS], ehdr.e_ident[EI_DATA], ehdr.e_type, ehdr.e_machine,
            static_cast<std::uint32_t>(ehdr.e_entry)};

  std::size_t strndx = 0;
  if (elf_getshdrstrndx(elf.get(), &strndx) != 0) {
    fail(path, "section names");
  }
  std::vector<std::string> section_names;
  section_names.emplace_back();
  Elf_Scn* symtab = nullptr;
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      fail(path, "section header");
    }
    const char* name = elf_strptr(elf.get(), strndx, shdr.sh_name);
    sections.push_back({name ? name : "", shdr.sh_type, static_cast<std::uint32_t>(shdr.sh_flags),
                        static_cast<std::uint32_t>(shdr.sh_addr), static_cast<std::uint32_t>(shdr.sh_size)});
    section_names.push_back(sections.back().name);
    if (shdr.sh_type == SHT_SYMTAB) {
      symtab = scn;
    }
  }

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) {
    fail(path, "program headers");
  }
  std::size_t file_size = 0;
  const char* file = elf_rawfile(elf.get(), &file_size);
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &phdr) == nullptr) {
      fail(path, "program header");
    }
    if (phdr.p_offset + phdr.p_filesz > file_size) {
      throw std::runtime_error(path + ": segment content past the end of the file");
    }
    ProgramHeader ph{phdr.p_type, static_cast<std::uint32_t>(phdr.p_vaddr),
                     static_cast<std::uint32_t>(phdr.p_paddr), static_cast<std::uint32_t>(phdr.p_filesz),
                     static_cast<std::uint32_t>(phdr.p_memsz), {}};
    ph.bytes.assign(file + phdr.p_offset, file + phdr.p_offset + phdr.p_filesz);
    segments.push_back(std::move(ph));
  }

  if (symtab == nullptr) {
    throw std::runtime_error(path + ": no symbol table");
  }
  GElf_Shdr symhdr;
  gelf_getshdr(symtab, &symhdr);
  Elf_Data* data = elf_getdata(symtab, nullptr);
  if (data == nullptr) {
    fail(path, "symbol table");
  }
  const std::size_t count = symhdr.sh_entsize ? symhdr.sh_size / symhdr.sh_entsize : 0;
  for (std::size_t i = 1; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
      fail(path, "symbol");
    }
    const char* name = elf_strptr(elf.get(), symhdr.sh_link, sym.st_name);
    if (name == nullptr || *name == '\0' || GELF_ST_TYPE(sym.st_info) == STT_SECTION ||
        GELF_ST_TYPE(sym.st_info) == STT_FILE) {
      continue;
    }
    std::string in_section;
    if (sym.st_shndx == SHN_ABS) {
      in_section = "*ABS*";
    } else if (sym.st_shndx < section_names.size()) {
      in_section = section_names[sym.st_shndx];
    }
    symbols.emplace(plain_name(name),
                    Symbol{static_cast<std::uint32_t>(sym.st_value), static_cast<std::uint32_t>(sym.st_size),
                           GELF_ST_TYPE(sym.st_info), GELF_ST_BIND(sym.st_info), in_section});
  }
}

const Section* ElfFile::section(const std::string& name) const {
  for (const auto& s : sections) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::optional<Symbol> ElfFile::symbol(const std::string& name) const {
  if (symbols.count(name) != 1) {
    return std::nullopt;
  }
  return symbols.find(name)->second;
}

std::uint32_t ElfFile::value(const std::string& name) const {
  auto sym = symbol(name);
  if (!sym) {
    throw std::out_of_range("no single symbol " + name);
  }
  return sym->value;
}

std::optional<std::uint8_t> ElfFile::loaded_byte(std::uint32_t paddr) const {
  for (const auto& seg : segments) {
    if (seg.type == PT_LOAD && paddr >= seg.paddr && paddr - seg.paddr < seg.filesz) {
      return seg.bytes[paddr - seg.paddr];
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ElfFile::loaded_word(std::uint32_t paddr) const {
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto byte = loaded_byte(paddr + i);
    if (!byte) {
      return std::nullopt;
    }
    word = word << 8 | *byte;
  }
  return word;
}

}  // namespace layout
