#pragma once
// Whole files as text, for the tests and the bench alike.
#include <string>

namespace mpc555::support {

// The bytes of `path`; throws std::runtime_error naming it when it cannot
// be read, so that a missing record is never taken for an empty one.
std::string read_file(const std::string& path);

}  // namespace mpc555::support
