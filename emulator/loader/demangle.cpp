// libiberty's callback demangler keeps its working state on the stack and
// hands out text in small pieces. Giving up is a longjmp out of the
// callback: only C frames and this file's trivial callback lie between it
// and the setjmp, and nothing of theirs needs cleaning up.
#include "loader/demangle.hpp"

#include <libiberty/demangle.h>

#include <csetjmp>

namespace mpc555 {

namespace {

constexpr std::size_t kMaxMangledLength = 4096;  // the parser's stack use grows with the name

struct Sink {
  char* out;
  std::size_t length;
  std::size_t max_length;
  std::jmp_buf too_long;
};

extern "C" void collect(const char* text, std::size_t n, void* opaque) {
  auto* sink = static_cast<Sink*>(opaque);
  if (n > sink->max_length - sink->length) std::longjmp(sink->too_long, 1);
  for (std::size_t i = 0; i < n; ++i) sink->out[sink->length + i] = text[i];
  sink->length += n;
}

}  // namespace

std::optional<std::string> demangle(std::string_view mangled, std::size_t max_length) {
  if (!mangled.starts_with("_Z") || mangled.size() > kMaxMangledLength) return std::nullopt;
  const std::string name(mangled);
  // Sized before the jump target, so that nothing owned is created after it.
  std::string out(max_length, '\0');
  Sink sink{out.data(), 0, max_length, {}};
  if (setjmp(sink.too_long) != 0) return std::nullopt;
  if (!cplus_demangle_v3_callback(name.c_str(), DMGL_PARAMS | DMGL_ANSI, collect, &sink)) return std::nullopt;
  out.resize(sink.length);
  return out;
}

}  // namespace mpc555
