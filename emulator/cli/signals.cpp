#include "cli/signals.hpp"

#include <signal.h>

#include <atomic>
#include <optional>

#include "util/fd.hpp"

namespace mpc555::cli {

namespace {

// A handler reaches the run through globals only. The pipe outlives every
// run, so a late signal never writes to a descriptor number reused since.
std::atomic<Machine*> g_machine{nullptr};
volatile sig_atomic_t g_signalled = 0;
std::optional<SelfPipe> g_pipe;

void on_signal(int) {
  g_signalled = 1;
  if (Machine* m = g_machine.load()) m->request_stop();
  g_pipe->notify();
}

}  // namespace

QuitSignals::QuitSignals(Machine& machine) {
  if (!g_pipe) g_pipe.emplace("cannot create a pipe for signals");
  g_machine.store(&machine);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

QuitSignals::~QuitSignals() { g_machine.store(nullptr); }

bool QuitSignals::signalled() { return g_signalled != 0; }

int QuitSignals::fd() const { return g_pipe->read_fd(); }

}  // namespace mpc555::cli
