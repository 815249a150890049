// ELF loading with libelf. libelf is trusted with nothing it could get
// wrong on a hostile file: every table and segment is checked against the
// file size here first, from the raw header, before libelf reads it.
#include "loader/image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "loader/demangle.hpp"
#include "loader/elf_bytes.hpp"
#include "loader/elf_tables.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"

namespace mpc555 {

namespace {

using elf_bytes::be16;
using elf_bytes::be32;
using elf_bytes::fits;

// Loads a 32-bit big-endian PowerPC executable into an Image and looks up its sections and symbols
// by name. load reads a regular file and from_bytes copies a buffer; both pass a shared byte
// vector to from_file, which checks the raw header, copies the loadable segments, reads the header
// tables and then the symbols. Fatal problems throw ImageError through refuse, while section
// header problems only add notes. Section and program header contents are spans into the shared
// bytes, so the Image keeps those bytes with it.
constexpr std::uint64_t kMaxFileSize = 256ULL << 20;  // far beyond any image with debug info
constexpr std::size_t kMaxNameLength = 16384;         // a demangled name longer than this stays mangled
// What the symbol names may take together, in the forms kept: symbols can
// share one long name in the file, and each is kept on its own.
constexpr std::size_t kMaxSymbolNameBytes = 64u << 20;

// Being noreturn, it can end a switch case without a break, and code after a failed check may rely
// on what the check ruled out.
[[noreturn]] void refuse(std::string_view name, std::string_view reason) {
  throw ImageError(std::string(name) + ": " + std::string(reason));
}

// The ELF header as the file holds it (big-endian), read without libelf.
struct RawHeader {
  std::uint16_t type, machine;
  std::uint32_t version, entry, phoff, shoff;
  std::uint16_t phentsize, phnum, shentsize, shnum, shstrndx;
};

// The text is appended straight after the machine number, hence the leading space and the empty
// string for a machine not listed.
const char* machine_name(std::uint16_t m) {
  switch (m) {
    case EM_386: return " (x86)";
    case EM_X86_64: return " (x86-64)";
    case EM_ARM: return " (ARM)";
    case EM_AARCH64: return " (AArch64)";
    case EM_PPC64: return " (64-bit PowerPC)";
    case EM_68K: return " (68000)";
    case EM_MIPS: return " (MIPS)";
    case EM_RISCV: return " (RISC-V)";
    default: return "";
  }
}

// ET_EXEC has no case because check_header asks only about types it is refusing.
const char* type_name(std::uint16_t t) {
  switch (t) {
    case ET_NONE: return "no file type";
    case ET_REL: return "a relocatable object";
    case ET_DYN: return "a shared object";
    case ET_CORE: return "a core file";
    default: return "an unknown file type";
  }
}

// Checks the identification and the header, and that the program and
// section header tables lie inside the file.
RawHeader check_header(std::string_view name, std::span<const std::uint8_t> b) {
  // Each length test comes before the bytes it covers are read: the magic, then the
  // identification, then the whole header. Class and byte order are judged before the full length,
  // so a short 64-bit file is reported as 64-bit and not as truncated.
  if (b.empty()) refuse(name, "empty file");
  if (b.size() < SELFMAG || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) refuse(name, "not an ELF file");
  if (b.size() < EI_NIDENT) refuse(name, "truncated ELF header");
  switch (b[EI_CLASS]) {
    case ELFCLASS32: break;
    case ELFCLASS64: refuse(name, "64-bit ELF; a 32-bit PowerPC executable is needed");
    default: refuse(name, "unknown ELF class " + std::to_string(b[EI_CLASS]));
  }
  switch (b[EI_DATA]) {
    case ELFDATA2MSB: break;
    case ELFDATA2LSB: refuse(name, "little-endian ELF; the MPC555 needs a big-endian image");
    default: refuse(name, "unknown ELF data encoding " + std::to_string(b[EI_DATA]));
  }
  if (b[EI_VERSION] != EV_CURRENT) refuse(name, "unknown ELF version " + std::to_string(b[EI_VERSION]));
  if (b.size() < sizeof(Elf32_Ehdr)) {
    refuse(name, "truncated ELF header (" + std::to_string(b.size()) + " of " +
                     std::to_string(sizeof(Elf32_Ehdr)) + " bytes)");
  }

  const std::uint8_t* p = b.data();
  // Bytes 36 to 41, the flags and the header's own size, are passed over here; from_file reads the
  // flags itself.
  RawHeader h{be16(p + 16), be16(p + 18), be32(p + 20), be32(p + 24), be32(p + 28), be32(p + 32),
              be16(p + 42), be16(p + 44), be16(p + 46), be16(p + 48), be16(p + 50)};
  if (h.machine != EM_PPC) {
    refuse(name, "machine " + std::to_string(h.machine) + machine_name(h.machine) +
                     ", not PowerPC (EM_PPC)");
  }
  if (h.type != ET_EXEC) refuse(name, std::string("not an executable: ") + type_name(h.type));
  if (h.version != EV_CURRENT) refuse(name, "unknown ELF version " + std::to_string(h.version));

  if (h.phnum == 0) refuse(name, "no program headers");
  // PN_XNUM means the real count is stored in section header 0, so this value must not be used as
  // a count.
  if (h.phnum == PN_XNUM) refuse(name, "extended program header numbering is not supported");
  // read_program_headers steps by sizeof(Elf32_Phdr), so any other entry size would make it read
  // entries at the wrong places.
  if (h.phentsize != sizeof(Elf32_Phdr)) {
    refuse(name, "program header entry size " + std::to_string(h.phentsize) + ", expected " +
                     std::to_string(sizeof(Elf32_Phdr)));
  }
  if (!fits(h.phoff, std::uint64_t{h.phnum} * h.phentsize, b.size())) {
    refuse(name, "program headers past the end of the file");
  }

  if (h.shoff == 0) {
    if (h.shnum != 0) refuse(name, "section headers at offset 0");
  } else {
    // A table offset with a count of 0 is ELF's sign that the real count is in section header 0.
    if (h.shnum == 0) refuse(name, "extended section numbering is not supported");
    if (h.shentsize != sizeof(Elf32_Shdr)) {
      refuse(name, "section header entry size " + std::to_string(h.shentsize) + ", expected " +
                       std::to_string(sizeof(Elf32_Shdr)));
    }
    if (!fits(h.shoff, std::uint64_t{h.shnum} * h.shentsize, b.size())) {
      refuse(name, "section headers past the end of the file");
    }
    if (h.shstrndx == SHN_XINDEX) refuse(name, "extended section numbering is not supported");
    // name_table reads the header at this index unchecked and depends on this test. A file without
    // a section table skips it, and read_sections then returns before using the index.
    if (h.shstrndx >= h.shnum && h.shstrndx != SHN_UNDEF) refuse(name, "section name table index out of range");
  }
  return h;
}

// Ends are exclusive and 64 bits wide: 0x20 bytes at 0xFFFFFFF0 end at 0x100000010 and fail, where
// a 32-bit end would wrap to 0x10.
bool inside(const Image::Memory& m, std::uint64_t begin, std::uint64_t end) {
  return begin >= m.begin && end <= m.end;
}

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfPtr = std::unique_ptr<Elf, ElfCloser>;

// What libelf says went wrong, or `otherwise` when it says nothing.
std::string libelf_reason(std::string_view otherwise) {
  // elf_errno clears the stored error as it returns it, so it is called once and its value kept
  // for elf_errmsg.
  const int error = elf_errno();
  return error != 0 ? elf_errmsg(error) : std::string(otherwise);
}

// "serial::GetAddr(unsigned char) const" -> "serial::GetAddr": drops the
// trailing parameter list (and qualifiers) of a function, and the return
// type that template functions carry. Names of variables, including
// function-local statics ("f()::count"), stay as they are.
std::string without_parameters(std::string s) {
  for (std::string_view q : {" const", " volatile", " &&", " &"}) {
    if (s.size() > q.size() && s.ends_with(q)) s.resize(s.size() - q.size());
  }
  if (s.empty() || s.back() != ')') return s;
  // Walks back to the parenthesis that opens the last list, counting nested pairs: "f(void
  // (*)(int))" is cut at the one after f, not at the one before int.
  int depth = 0;
  std::size_t i = s.size();
  while (i-- > 0) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) break;
  }
  // If no parenthesis matches, the last decrement wraps i to npos. At 0 nothing would be left for
  // a name. Neither case is cut.
  if (i == std::string::npos || i == 0) return s;
  s.resize(i);
  // Operator names can hold spaces and angle brackets themselves, as in "operator bool" or
  // "operator<", which the scan below would take for a return type or nesting.
  if (s.find("operator") != std::string::npos) return s;
  // A return type ahead of the name ends at the last space outside <> and ().
  int nest = 0;
  std::size_t cut = std::string::npos;
  // In "int ns::max<unsigned int>" the space after the first int is outside brackets and becomes
  // the cut, while the one inside <> is ignored, leaving "ns::max<unsigned int>".
  for (std::size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c == '<' || c == '(') ++nest;
    if (c == '>' || c == ')') --nest;
    if (c == ' ' && nest == 0) cut = k;
  }
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Plain C names, and names demangle gives up on, come back unchanged.
std::string source_name(const std::string& raw) { return demangle(raw, kMaxNameLength).value_or(raw); }

}  // namespace

namespace {
void check_regular(std::string_view path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) refuse(path, "is a directory");
  if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
}
}  // namespace

Image Image::load(const std::string& path) {
  // Opening a named pipe or a device for reading may block for ever: only
  // a regular file is opened, and without waiting in case it was swapped
  // for something else in between.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) refuse(path, std::strerror(errno));
  check_regular(path, st);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) refuse(path, std::strerror(errno));
  // Type and size are taken again from the open descriptor, since the path may name another file
  // by now.
  if (::fstat(file.get(), &st) != 0) refuse(path, std::strerror(errno));
  check_regular(path, st);
  // Tested before the buffer is allocated, so the reported size cannot ask for more than the
  // limit.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) refuse(path, "too large for a firmware image");

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so it repeats until the buffer is full, the file
  // ends or an error other than EINTR occurs.
  while (got < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, std::strerror(errno));
    if (n == 0) break;  // shrank while being read
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank is loaded at the length actually read, and the header checks judge that.
  // Bytes appended after fstat are not read.
  bytes.resize(got);
  return from_file(path, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

// The bytes are copied, so the caller's buffer need not outlive the call.
Image Image::from_bytes(std::string_view name, std::span<const std::uint8_t> bytes) {
  return from_file(name, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
}

Image Image::from_file(std::string_view name, std::shared_ptr<const std::vector<std::uint8_t>> file) {
  const std::span<const std::uint8_t> bytes(*file);
  // Must come first: the table reads below index the file by the offsets and counts that this has
  // checked.
  const RawHeader raw = check_header(name, bytes);

  // libelf requires elf_version before its other calls. The static makes that happen once, on the
  // first load.
  static const bool libelf_ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!libelf_ready) refuse(name, "libelf is out of date");

  // libelf may convert a private in-memory image in place: give it a copy.
  std::vector<char> copy(bytes.begin(), bytes.end());
  // elf refers to copy's memory. As it is declared later it is destroyed first, so elf_end runs
  // while the buffer still exists.
  ElfPtr elf(elf_memory(copy.data(), copy.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) refuse(name, "unreadable ELF: " + libelf_reason("not an ELF file"));
  Elf32_Ehdr* ehdr = elf32_getehdr(elf.get());
  if (!ehdr) refuse(name, "unreadable ELF header: " + libelf_reason("no header"));
  Elf32_Phdr* phdrs = elf32_getphdr(elf.get());
  if (!phdrs) refuse(name, "unreadable program headers: " + libelf_reason("none found"));

  Image image;
  image.path_ = std::string(name);
  image.entry_ = ehdr->e_entry;
  image.header_ = ElfHeader{bytes[EI_CLASS], bytes[EI_DATA], raw.type, raw.machine, be32(bytes.data() + 36)};

  for (unsigned i = 0; i < raw.phnum; ++i) {
    const Elf32_Phdr& ph = phdrs[i];
    // A segment with no memory size puts nothing on the chip, so it is skipped before its other
    // fields are checked.
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    std::string seg = "segment " + std::to_string(i);
    if (ph.p_filesz > ph.p_memsz) {
      refuse(name, seg + ": file size " + hex32(ph.p_filesz) + " exceeds its memory size " + hex32(ph.p_memsz));
    }
    if (!fits(ph.p_offset, ph.p_filesz, bytes.size())) {
      refuse(name, seg + ": content at offset " + hex32(ph.p_offset) + " (" + std::to_string(ph.p_filesz) +
                       " bytes) runs past the end of the file");
    }
    // Placed by physical address, not p_vaddr: initialised data linked to be stored in flash and
    // run from SRAM is loaded into flash. The sum is taken in 64 bits so that it cannot wrap.
    std::uint64_t begin = ph.p_paddr;
    std::uint64_t end = begin + ph.p_memsz;
    // A segment must lie wholly within one of the two memories; one that runs over the end of
    // flash is refused.
    if (!inside(kFlash, begin, end) && !inside(kSram, begin, end)) {
      refuse(name, seg + " at " + hex32(begin) + "-" + hex32(end - 1) +
                       " lies outside the chip's memory (flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)");
    }
    auto first = bytes.begin() + static_cast<std::ptrdiff_t>(ph.p_offset);
    // Only the file's bytes are copied, with the memory size beside them. A segment with 0x100
    // bytes in the file and 0x180 in memory keeps 0x100 bytes, and the other 0x80 have no content
    // here.
    image.segments_.push_back(
        Segment{ph.p_paddr, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(ph.p_filesz)),
                ph.p_memsz});
  }
  if (image.segments_.empty()) refuse(name, "no loadable segment");
  // The core fetches aligned words only, from on-chip memory only.
  if (image.entry_ % 4 != 0) refuse(name, "entry " + hex32(image.entry_) + " is not a multiple of 4");
  // The whole first instruction word has to fit, so 0x0006FFFC is the last entry accepted in
  // flash.
  if (!inside(kFlash, image.entry_, image.entry_ + 4ULL) && !inside(kSram, image.entry_, image.entry_ + 4ULL)) {
    refuse(name, "entry " + hex32(image.entry_) +
                     " lies outside the chip's memory (flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)");
  }

  image.program_headers_ = elf_tables::read_program_headers(bytes, raw.phoff, raw.phnum);
  image.sections_ = elf_tables::read_sections(bytes, {raw.shoff, raw.shnum, raw.shstrndx}, image.notes_);
  // Moving the pointer leaves the vector where it is, so bytes and the content spans made above
  // stay valid. It is done before the early returns below, so an image without symbols keeps its
  // file too.
  image.file_ = std::move(file);

  // Symbols: the first SHT_SYMTAB and the string table it links to.
  if (raw.shnum == 0) return image;
  const std::uint8_t* shdrs = bytes.data() + raw.shoff;
  auto shdr_at = [&](unsigned index) { return shdrs + std::size_t{index} * sizeof(Elf32_Shdr); };
  Elf_Scn* symtab = nullptr;
  unsigned symtab_index = 0;
  // Section 0 is ELF's reserved null entry.
  for (unsigned i = 1; i < raw.shnum && !symtab; ++i) {
    if (be32(shdr_at(i) + 4) == SHT_SYMTAB) {
      // The index is kept even when libelf returns no section. If none can be had, the file is
      // refused below as unreadable and does not pass for one without symbols.
      symtab_index = i;
      symtab = elf_getscn(elf.get(), i);
    }
  }
  if (!symtab_index) return image;
  const std::uint8_t* sh = shdr_at(symtab_index);
  // File offset, size, linked section and entry size, still in the file's byte order and so read
  // with be32.
  std::uint32_t sym_offset = be32(sh + 16), sym_size = be32(sh + 20), link = be32(sh + 24),
                entsize = be32(sh + 36);
  if (entsize != sizeof(Elf32_Sym) || sym_size % sizeof(Elf32_Sym) != 0) refuse(name, "malformed symbol table");
  if (!fits(sym_offset, sym_size, bytes.size())) refuse(name, "symbol table runs past the end of the file");
  // For a symbol table, the link field names the section that holds its strings. It is
  // range-checked before shdr_at uses it.
  if (link == 0 || link >= raw.shnum || be32(shdr_at(link) + 4) != SHT_STRTAB) {
    refuse(name, "symbol table without a string table");
  }
  std::uint32_t str_offset = be32(shdr_at(link) + 16), str_size = be32(shdr_at(link) + 20);
  if (!fits(str_offset, str_size, bytes.size())) refuse(name, "string table runs past the end of the file");
  const char* strings = reinterpret_cast<const char*>(bytes.data()) + str_offset;

  // libelf reads the table only now, after its range and entry size have been checked against the
  // raw file.
  Elf_Data* data = symtab ? elf_getdata(symtab, nullptr) : nullptr;
  if (!data) refuse(name, "unreadable symbol table: " + libelf_reason("no data"));
  // The loop below takes its count from sym_size, so a smaller buffer from libelf would be read
  // past its end.
  if (data->d_type != ELF_T_SYM || data->d_size != sym_size) {
    refuse(name, "unreadable symbol table: read as " + std::to_string(data->d_size) + " bytes of " +
                     (data->d_type == ELF_T_SYM ? "symbols" : "another type") + " instead of " +
                     std::to_string(sym_size) + " bytes of symbols");
  }
  // libelf has converted these entries to the host's byte order, so their fields are used
  // directly. The names still come from the raw string table.
  const auto* syms = static_cast<const Elf32_Sym*>(data->d_buf);
  std::size_t count = sym_size / sizeof(Elf32_Sym);
  std::size_t name_bytes = 0;
  const std::string too_many_name_bytes =
      "symbol names take more than " + std::to_string(kMaxSymbolNameBytes >> 20) + " MiB";
  // Entry 0 is the reserved null symbol.
  for (std::size_t i = 1; i < count; ++i) {
    const Elf32_Sym& s = syms[i];
    unsigned type = ELF32_ST_TYPE(s.st_info);
    // Leaves out section, file and other special symbols.
    if (type != STT_NOTYPE && type != STT_OBJECT && type != STT_FUNC) continue;
    // An undefined symbol has no place in this image, and name offset 0 means no name.
    if (s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
    if (s.st_name >= str_size) refuse(name, "symbol name outside the string table");
    const std::size_t left = str_size - s.st_name;
    // Limits the search to the name budget left, plus one byte for the NUL. name_bytes is within
    // the limit here, so the window is at least 1. With no NUL found, a window equal to left means
    // the string table ended; a smaller one means the budget did.
    const std::size_t window = std::min(left, kMaxSymbolNameBytes - name_bytes + 1);
    const void* nul = std::memchr(strings + s.st_name, 0, window);
    if (!nul && window == left) refuse(name, "unterminated symbol name");
    if (!nul) refuse(name, too_many_name_bytes);
    std::string raw_name(strings + s.st_name, static_cast<const char*>(nul));
    if (raw_name.empty()) continue;
    std::string full = source_name(raw_name);
    std::string shown = without_parameters(full);
    // All three forms are counted because all are stored: "_Z3fooi", "foo(int)" and "foo" add 7 +
    // 8 + 3 = 18 bytes.
    name_bytes += raw_name.size() + full.size() + shown.size();
    if (name_bytes > kMaxSymbolNameBytes) refuse(name, too_many_name_bytes);
    unsigned bind = ELF32_ST_BIND(s.st_info);
    // symbols_ and names_ run in parallel: find reads both at the same index, so each symbol must
    // be pushed to both.
    image.symbols_.push_back(Symbol{std::move(shown), s.st_value, s.st_size, static_cast<std::uint8_t>(type),
                                    static_cast<std::uint8_t>(bind), s.st_shndx});
    image.names_.push_back(SymbolNames{std::move(raw_name), std::move(full), bind == STB_GLOBAL || bind == STB_WEAK});
  }
  return image;
}

// Names need not be unique; the first match in table order wins. The pointer refers to an element
// of sections_ and is valid only while that vector stays as it is.
const Section* Image::section(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<Symbol> Image::find(std::string_view name) const {
  // Global and weak symbols are tried first, so a local one of the same name is found only when no
  // such symbol matches, even if it stands earlier in the table.
  for (bool global : {true, false}) {
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const SymbolNames& n = names_[i];
      // Accepts the short, raw or full name. Overloads share the short form, so "foo" gives the
      // first in table order, while "foo(int)" picks one out.
      if (n.global == global && (symbols_[i].name == name || n.raw == name || n.full == name)) return symbols_[i];
    }
  }
  return std::nullopt;
}

}  // namespace mpc555
