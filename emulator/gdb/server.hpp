#pragma once
// GDB remote-serial-protocol server in front of a Machine: what lets
// gdb-multiarch attach to a running image as it would to a debug probe.
#include <cstdint>
#include <functional>
#include <string>

namespace mpc555 {
class Machine;

namespace gdb {

struct ServerOptions {
  std::uint16_t port = 0;       // TCP port on 127.0.0.1 only; 0 picks a free one
  bool quit_on_detach = false;  // after D/k or a dropped connection: end the run (true) or keep running
  // Written once the socket listens: "gdb: listening on 127.0.0.1:PORT".
  std::function<void(const std::string&)> announce;
};

// Listens, halts the machine at its current pc until a debugger attaches,
// and serves one connection at a time. Returns the process exit code of the
// run (as StopInfo::exit_code), or 2 when the port cannot be opened.
int serve(Machine& machine, const ServerOptions& options);

}  // namespace gdb
}  // namespace mpc555
