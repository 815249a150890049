#pragma once
// mpc555-emu as a child process: run with given standard input, collecting
// its output and exit code, bounded by a real-time limit; or started by a
// test that wires its descriptors itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace emutest {

using namespace std::chrono_literals;

// In a forked child: becomes mpc555-emu with `args`.
[[noreturn]] inline void exec_emu(std::vector<std::string> args) {
  args.insert(args.begin(), MPC555_EMU);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// The exit code of a wait status, or 128 + the signal that ended it.
inline int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A child process, killed at the end of its scope if it still runs.
class Child {
 public:
  explicit Child(pid_t pid = -1) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once the child has ended within `limit`, else -1.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return exit_code_of(status);
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Appends to `got` what `fd` has within `wait_ms`; false once the
// descriptor has ended (or failed).
inline bool read_some(int fd, std::string& got, int wait_ms = 50) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  got.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads from `fd` until `want` has come, the descriptor ends or the time is up.
inline std::string read_until(int fd, const std::string& want, std::chrono::milliseconds limit = 5s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    if (!read_some(fd, got)) break;
  }
  return got;
}

// mpc555-emu as a child with its standard error on a pipe; killed at the
// end of the test if it is still running.
class Emu {
 public:
  // `in`: the child's standard input (closed here after the fork), or -1
  // for /dev/null.
  Emu(const std::vector<std::string>& args, int in = -1) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(in >= 0 ? in : null, 0);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      exec_emu(args);
    }
    child_.emplace(pid);
    if (in >= 0) ::close(in);
    ::close(err[1]);
    err_ = err[0];
  }
  ~Emu() {
    if (err_ >= 0) ::close(err_);
  }

  // Standard error up to `want` (a regex), within `limit`.
  std::string err_until(const std::string& want, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(err_text_, std::regex(want)) && std::chrono::steady_clock::now() < end) {
      if (!read_some(err_, err_text_)) break;
    }
    return err_text_;
  }
  // The SCI channel's pseudo-terminal as announced on standard error.
  std::string pty_path(unsigned channel) {
    std::smatch m;
    const std::string text = err_until("SCI" + std::to_string(channel) + " on /dev/pts/[0-9]+");
    return std::regex_search(text, m, std::regex("SCI" + std::to_string(channel) + " on (/dev/pts/[0-9]+)")) ? m[1].str()
                                                                                                         : "";
  }
  // The exit code once the child has ended within `limit`, else -1.
  int exit_code(std::chrono::milliseconds limit = 5s) { return child_ ? child_->wait(limit) : -1; }
  void signal(int sig) const {
    if (child_) ::kill(child_->pid(), sig);
  }

 private:
  std::optional<Child> child_;
  int err_ = -1;
  std::string err_text_;
};

struct Result {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// `hold_input`: keep standard input open (and silent) until the command ends,
// as a terminal nobody types on would, instead of ending it after `input`.
inline Result run_emu(const std::vector<std::string>& args, const std::string& input = "", bool hold_input = false,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    exec_emu(args);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  Result r;
  std::size_t written = 0;
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  int held = -1;
  if (input.empty()) {
    if (hold_input) {
      held = in_fd;
    } else {
      ::close(in_fd);
    }
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int open_outputs = 2;
  while (open_outputs > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    ::poll(p, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count()));
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP)) || p[i].fd < 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(i == 0 ? out[0] : err[0]);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        if (hold_input) {
          held = in_fd;
        } else {
          ::close(in_fd);
        }
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (held >= 0) ::close(held);
  if (out[0] >= 0) ::close(out[0]);
  if (err[0] >= 0) ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = exit_code_of(status);
  return r;
}

inline std::size_t line_count(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace emutest
