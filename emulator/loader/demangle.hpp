#pragma once
// C++ symbol names as the source spells them, bounded: a mangled name can
// refer back to its own parts, so a few hundred bytes may stand for
// gigabytes of text. The output is produced piece by piece and given up
// past a limit, so no name costs more than that much time and memory.
#include <optional>
#include <string>
#include <string_view>

namespace mpc555 {

// The demangled form of an Itanium-ABI name ("_ZN6serial7GetAddrEv" ->
// "serial::GetAddr()"), or nullopt when `mangled` is no such name or its
// demangled form would be longer than `max_length`.
std::optional<std::string> demangle(std::string_view mangled, std::size_t max_length);

}  // namespace mpc555
