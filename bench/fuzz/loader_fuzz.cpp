// libFuzzer target for the ELF loader: any byte string must end in an
// accepted image or in one clear refusal line ("<name>: <reason>"); anything
// else (another exception, a crash, a sanitizer report, a leak) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "loader/image.hpp"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "loader-fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr const char* kName = "fuzz.elf";
  try {
    const auto image = mpc555::Image::from_bytes(kName, std::span<const std::uint8_t>(data, size));
    // Touch everything the loader handed back, so that a size or pointer
    // that it got wrong shows up here under AddressSanitizer.
    std::uint64_t sum = image.entry();
    for (const auto& seg : image.segments()) {
      if (seg.bytes.size() > seg.mem_size) finding("segment content longer than its memory size", std::to_string(seg.addr));
      for (auto b : seg.bytes) sum += b;
    }
    for (const auto& sym : image.symbols()) {
      sum += sym.addr + sym.size + sym.name.size() + sym.type + sym.bind + sym.section;
      if (image.find(sym.name) == std::nullopt) finding("symbol not found by its own name", sym.name);
    }
    std::size_t name_bytes = 0;
    for (const auto& sec : image.sections()) {
      if (!sec.content.empty() && sec.content.size() != sec.size)
        finding("section content not its size", sec.name);
      for (auto b : sec.content) sum += b;
      name_bytes += sec.name.size();
      const auto* first = image.section(sec.name);
      if (first == nullptr || first->name != sec.name) finding("section not found by its own name", sec.name);
    }
    if (name_bytes > (4u << 20)) finding("section names unbounded", std::to_string(name_bytes));
    for (const auto& ph : image.program_headers()) {
      if (!ph.content.empty() && ph.content.size() != ph.filesz)
        finding("program header content not its file size", std::to_string(ph.offset));
      for (auto b : ph.content) sum += b;
    }
    if (image.notes().size() > 33) finding("notes unbounded", std::to_string(image.notes().size()));
    for (const auto& note : image.notes()) {
      if (note.empty() || note.find('\n') != std::string::npos) finding("note not one line", note);
    }
    if (sum == 0x5EED5EED5EEDULL) std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum));
  } catch (const mpc555::ImageError& e) {
    const std::string message = e.what();
    if (message.rfind(std::string(kName) + ": ", 0) != 0 || message.size() <= std::string(kName).size() + 2)
      finding("refusal does not name the file and a reason", message);
    if (message.find('\n') != std::string::npos) finding("refusal spans more than one line", message);
  } catch (const std::exception& e) {
    finding("unexpected exception", e.what());
  } catch (...) {
    finding("unexpected exception", "not a std::exception");
  }
  return 0;
}
