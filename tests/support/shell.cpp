#include "shell.hpp"

#include <cstdio>

namespace mpc555::support {

CommandOutput command_output(const std::string& command) {
  CommandOutput out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  out.started = true;
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.text.append(chunk, n);
  out.status = ::pclose(p);
  return out;
}

}  // namespace mpc555::support
