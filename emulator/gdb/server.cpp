// Socket transport of the GDB stub. Two threads: the caller's thread owns
// the Machine (packets are served and the machine run there), and an I/O
// thread that blocks in poll() on the listening socket, the connection, the
// quit descriptor and the user's terminal. The I/O thread decodes packets
// into a queue and, while the machine runs, turns an interrupt byte, a new
// connection, a hang-up, a quit or a key into Machine::request_stop(): so a
// firmware idling in a poll loop answers Ctrl-C at once, and neither thread
// spins while waiting. Replies are sent without blocking; what the socket
// does not take at once waits in a bounded queue that the I/O thread
// drains, so the machine thread never hangs on a debugger that stops
// reading.
#include "gdb/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "console/run_slices.hpp"
#include "gdb/packet.hpp"
#include "gdb/session.hpp"
#include "util/fd.hpp"

namespace mpc555::gdb {

namespace {

using Fd = UniqueFd;

// One debugger connection. Shared by both threads; the descriptor closes
// when the last holder lets go, so a write never reaches a reused number.
struct Connection {
  explicit Connection(Fd socket, std::uint64_t id) : fd(std::move(socket)), generation(id) {}
  Fd fd;
  std::uint64_t generation;
  // Under Server::mutex_: bytes the socket has not taken yet, and whether
  // to half-close once they are out.
  std::string out;
  bool close_after_out = false;
};

struct Message {
  // Input: the user's terminal became readable.
  enum class Kind : std::uint8_t { Connected, Event, Closed, Quit, Input } kind = Kind::Event;
  std::uint64_t generation = 0;
  std::shared_ptr<Connection> connection;  // Connected only
  Event event{Event::Kind::Ack, {}};       // Event only
};

bool is_interrupt(const Message& m) {
  return m.kind == Message::Kind::Event && m.event.kind == Event::Kind::Interrupt;
}

std::string errno_text() { return std::strerror(errno); }

constexpr std::size_t kMaxQueued = 1024;
// Replies waiting for a debugger that does not read them: gdb reads every
// reply before its next request, so this much means it has stopped.
constexpr std::size_t kMaxUnsent = 256 * 1024;

// Bytes on the I/O thread's wake pipe.
constexpr char kWakeEnd = 0;     // leave the thread
constexpr char kWakeOutput = 1;  // replies queued: watch for POLLOUT
constexpr char kWakeInput = 2;   // the terminal's key was served: watch it again

class Server {
 public:
  Server(Machine& machine, const ServerOptions& options, Fd listener)
      : machine_(machine), options_(options), listener_(std::move(listener)) {}

  bool start(std::string& why);
  int run();
  ~Server() { stop_io(); }

 private:
  // I/O thread.
  void io_loop();
  void post(Message message);

  void flush_out(Connection& c);  // under mutex_

  // Machine thread.
  Message wait_message();
  std::optional<Message> wait_message_for(std::chrono::milliseconds timeout);
  std::optional<Message> try_message() { return wait_message_for(std::chrono::milliseconds(0)); }
  std::optional<Message> pop_message();  // under mutex_
  bool serve_input();
  bool input_queued();  // under mutex_
  void wake_io(char what);
  void send_raw(std::string_view bytes);
  void send_packet(const std::string& payload);
  void drop_connection(bool linger);
  StopInfo resume(Session& session, bool step);
  StopInfo run_machine();
  int finish(const StopInfo& stop);
  int quit();
  bool quit_pending();
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  void stop_io();

  Machine& machine_;
  const ServerOptions& options_;
  Fd listener_;
  std::optional<SelfPipe> wake_;  // tells the I/O thread what changed
  std::thread io_;
  std::optional<RunSlices> slices_;  // the run's bounds count from start()

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool running_ = false;  // the machine thread is inside Machine::run

  // Machine thread only.
  std::shared_ptr<Connection> connection_;
  bool user_quit_ = false;  // the console's quit key was seen
  std::string last_sent_;
  bool broken_ = false;  // a write failed: the peer is gone
};

bool Server::start(std::string& why) {
  try {
    wake_.emplace("pipe");
  } catch (const std::runtime_error& e) {
    why = e.what();
    return false;
  }
  slices_.emplace(machine_, options_.limits);
  io_ = std::thread([this] { io_loop(); });
  return true;
}

void Server::wake_io(char what) { wake_->notify(what); }

void Server::stop_io() {
  if (!io_.joinable()) return;
  wake_io(kWakeEnd);
  io_.join();
}

void Server::post(Message message) {
  std::lock_guard lock(mutex_);
  // While the machine runs, the debugger can only be asking for a halt, or
  // arriving or leaving: each of those needs the machine thread back.
  if (running_ && (message.kind != Message::Kind::Event || is_interrupt(message))) machine_.request_stop();
  // A debugger sends nothing but Ctrl-C while the target runs; one that
  // floods packets meanwhile loses them rather than grow memory without end.
  if (message.kind == Message::Kind::Event && queue_.size() >= kMaxQueued) return;
  queue_.push_back(std::move(message));
  cv_.notify_one();
}

void Server::flush_out(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.out.clear();  // the peer is gone; recv() reports the hang-up
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  if (c.close_after_out) {
    c.close_after_out = false;
    ::shutdown(c.fd.get(), SHUT_WR);
  }
}

void Server::io_loop() {
  std::shared_ptr<Connection> current;
  Decoder decoder;
  std::uint64_t generation = 0;
  int quit_fd = options_.quit_fd;
  int input_fd = options_.input_fd;  // -1 while a key waits to be served, or for good after a hang-up
  bool input_live = input_fd >= 0;
  char buffer[4096];
  for (;;) {
    pollfd fds[5] = {{wake_->read_fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {-1, POLLIN, 0},
                     {quit_fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
    if (current) {
      fds[2].fd = current->fd.get();
      std::lock_guard lock(mutex_);
      if (!current->out.empty()) fds[2].events |= POLLOUT;
    }
    if (::poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char wake[64];
      const std::size_t n = wake_->take(wake, sizeof wake);
      for (std::size_t i = 0; i < n; ++i) {
        if (wake[i] == kWakeEnd) return;
        if (wake[i] == kWakeInput && input_live) input_fd = options_.input_fd;
      }
    }
    if (fds[3].revents != 0) {
      quit_fd = -1;  // once is enough; it stays readable
      post(Message{Message::Kind::Quit, 0, nullptr, {}});
    }
    if (fds[4].revents != 0) {
      // The console reads the key on the machine thread; until then this
      // stays readable, so it is not watched again before that.
      if ((fds[4].revents & (POLLERR | POLLNVAL)) || (fds[4].revents & (POLLHUP | POLLIN)) == POLLHUP) {
        input_live = false;
      }
      input_fd = -1;
      post(Message{Message::Kind::Input, 0, nullptr, {}});
    }
    if (fds[1].revents & POLLIN) {
      Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (socket && !current) {
        const int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        current = std::make_shared<Connection>(std::move(socket), ++generation);
        decoder = Decoder{};
        post(Message{Message::Kind::Connected, generation, current, {}});
      }
      // A second debugger is turned away at once (closing it), rather than
      // left waiting for replies that would never come.
    }
    if (current && (fds[2].revents & POLLOUT)) {
      std::lock_guard lock(mutex_);
      flush_out(*current);
    }
    if (current && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(current->fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        post(Message{Message::Kind::Closed, current->generation, nullptr, {}});
        current.reset();
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (auto event = decoder.push(buffer[i])) {
          post(Message{Message::Kind::Event, current->generation, nullptr, std::move(*event)});
        }
      }
    }
  }
}

std::optional<Message> Server::pop_message() {
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// A key on the user's terminal: the console reads it now, whatever the
// machine is doing. True once the user has asked to quit.
bool Server::serve_input() {
  if (options_.pump) options_.pump();
  wake_io(kWakeInput);
  if (options_.quit_requested && options_.quit_requested()) user_quit_ = true;
  return user_quit_;
}

Message Server::wait_message() {
  for (;;) {
    Message m;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      m = *pop_message();
    }
    if (m.kind != Message::Kind::Input) return m;
    if (serve_input()) return Message{Message::Kind::Quit, 0, nullptr, {}};
  }
}

std::optional<Message> Server::wait_message_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<Message> m;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
      m = pop_message();
    }
    if (m->kind != Message::Kind::Input) return m;
    if (serve_input()) return Message{Message::Kind::Quit, 0, nullptr, {}};
  }
}

void Server::send_raw(std::string_view bytes) {
  if (!connection_ || broken_ || bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    Connection& c = *connection_;
    if (c.out.size() + bytes.size() <= kMaxUnsent) {
      const bool was_empty = c.out.empty();
      c.out.append(bytes);
      flush_out(c);
      if (was_empty && !c.out.empty()) wake_io(kWakeOutput);
      return;
    }
    // Requests keep coming but replies are not read: the debugger is stuck
    // or not a debugger. Dropping it keeps the board and the quits served.
    broken_ = true;
    c.out.clear();
    ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  log("gdb: the debugger does not read its replies; connection dropped");
}

void Server::send_packet(const std::string& payload) {
  last_sent_ = encode(payload);
  send_raw(last_sent_);
}

void Server::drop_connection(bool linger) {
  if (!connection_) return;
  const std::uint64_t generation = connection_->generation;
  if (linger) {
    // Half-close once the last reply is out and let GDB hang up first:
    // closing with its last ack still unread would reset the connection
    // and could cost it our final reply.
    {
      std::lock_guard lock(mutex_);
      connection_->close_after_out = true;
      flush_out(*connection_);
      if (connection_->close_after_out) wake_io(kWakeOutput);
    }
    std::deque<Message> kept;  // what is not this connection's: served later
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = wait_message_for(left);
      if (!m || (m->kind == Message::Kind::Closed && m->generation == generation)) break;
      if (m->kind == Message::Kind::Quit || m->kind == Message::Kind::Connected) kept.push_back(std::move(*m));
    }
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  ::shutdown(connection_->fd.get(), SHUT_RDWR);
  connection_.reset();
  last_sent_.clear();
  broken_ = false;
}

// Runs until something stops the machine, in slices (RunSlices). A key on
// the user's terminal is served in passing; a quit key ends the run.
StopInfo Server::run_machine() {
  const auto user_quit = [&] { return StopInfo{StopReason::Quit, machine_.pc(), 0, {}}; };
  for (;;) {
    StopInfo stop{StopReason::Quit, machine_.pc(), 0, {}};
    auto limits = slices_->next(stop);
    if (!limits) return stop;
    bool input = false;
    {
      std::lock_guard lock(mutex_);
      input = std::erase_if(queue_, [](const Message& m) { return m.kind == Message::Kind::Input; }) > 0;
      if (!input) {
        // Everything queued arrived after the resume was asked for (or
        // during the last slice), so an interrupt among it is meant for
        // this run; one stop answers them all.
        if (std::erase_if(queue_, is_interrupt) > 0) return StopInfo{StopReason::Interrupted, machine_.pc(), 0, {}};
        const bool needs_thread = std::any_of(queue_.begin(), queue_.end(),
                                              [](const Message& m) { return m.kind != Message::Kind::Event; });
        if (needs_thread) return StopInfo{StopReason::Interrupted, machine_.pc(), 0, {}};
        running_ = true;
      }
    }
    if (input) {
      if (serve_input()) return user_quit();
      continue;
    }
    if (options_.slice_end) options_.slice_end(*limits->max_time);
    stop = machine_.run(*limits);
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    if (options_.pump) options_.pump();
    // A quit key read by the console, here or in its idle wait (which then
    // ends the run: Quit). Its wording is the command's, not the machine's.
    if (stop.reason == StopReason::Quit || (options_.quit_requested && options_.quit_requested())) {
      user_quit_ = true;
      return user_quit();
    }
    if (stop.reason == StopReason::Interrupted) continue;  // the queue tells why
    if (slices_->slice_ended(stop)) continue;
    return stop;
  }
}

StopInfo Server::resume(Session& session, bool step) {
  if (session.stopped_on_watch()) {
    session.lift_watchpoints();
    StopInfo stop = machine_.step();
    session.restore_watchpoints();
    if (step || stop.reason != StopReason::Step) return stop;
  }
  if (step) return machine_.step();
  // Continuing from a breakpoint address must not stop there again at once.
  if (session.breakpoint_at(machine_.pc())) {
    StopInfo stop = machine_.step();
    if (stop.reason != StopReason::Step) return stop;
  }
  return run_machine();
}

bool Server::quit_pending() {
  std::lock_guard lock(mutex_);
  return std::any_of(queue_.begin(), queue_.end(), [](const Message& m) { return m.kind == Message::Kind::Quit; });
}

int Server::quit() { return finish(StopInfo{StopReason::Quit, machine_.pc(), 0, {}}); }

int Server::finish(const StopInfo& stop) {
  if (options_.finished) options_.finished(stop);
  return stop.exit_code();
}

int Server::run() {
  Session session(machine_);
  bool free_running = false;              // detached, firmware keeps running
  std::optional<StopInfo> pending_fault;  // a fault the debugger has seen but not resumed from

  // Leaving a session: the firmware runs on free of breakpoints, or the run ends.
  auto detach = [&](bool linger) -> std::optional<int> {
    session.release();
    drop_connection(linger);
    log("gdb: debugger detached");
    if (options_.quit_on_detach) {
      if (pending_fault) return finish(*pending_fault);
      return 0;
    }
    free_running = true;
    return std::nullopt;
  };

  for (;;) {
    if (!connection_) {
      Message m;
      if (free_running) {
        const StopInfo stop = run_machine();
        if (stop.reason != StopReason::Interrupted) return finish(stop);
        auto next = try_message();
        if (!next) continue;  // halted by someone else: run on
        m = std::move(*next);
      } else {
        m = wait_message();
      }
      if (m.kind == Message::Kind::Quit) return quit();
      if (m.kind != Message::Kind::Connected) continue;  // leftovers of an old connection
      connection_ = std::move(m.connection);
      free_running = false;
      session.attached();
      log("gdb: debugger attached");
      continue;
    }

    Message m = wait_message();
    if (m.kind == Message::Kind::Quit) {
      session.release();
      drop_connection(false);
      return quit();
    }
    if (m.generation != connection_->generation) continue;
    if (m.kind == Message::Kind::Closed) {
      if (const auto code = detach(false)) return *code;
      continue;
    }
    if (m.kind != Message::Kind::Event) continue;

    switch (m.event.kind) {
      case Event::Kind::Ack:
      case Event::Kind::Interrupt:  // while halted: nothing to halt
        continue;
      case Event::Kind::Nak:
        send_raw(last_sent_);
        continue;
      case Event::Kind::BadChecksum:
        if (!session.no_ack()) send_raw("-");
        continue;
      case Event::Kind::Packet: break;
    }

    if (!session.no_ack()) send_raw("+");
    Action action = session.handle(m.event.payload);
    for (const auto& text : action.output) send_packet(text);
    switch (action.kind) {
      case Action::Kind::Reply: send_packet(action.reply); break;
      case Action::Kind::Resume: {
        StopInfo stop = resume(session, action.step);
        if (stop.reason == StopReason::Interrupted && quit_pending()) {
          stop = StopInfo{StopReason::Quit, machine_.pc(), 0, {}};  // GDB sees the program exit
        }
        pending_fault.reset();
        for (const auto& packet : session.stop_packets(stop)) send_packet(packet);
        if (Session::ends_run(stop)) {
          drop_connection(true);
          return finish(stop);
        }
        if (stop.exit_code() != 0) pending_fault = stop;
        break;
      }
      case Action::Kind::Detach:
        send_packet(action.reply);
        if (const auto code = detach(true)) return *code;
        break;
      case Action::Kind::Kill:
        // gdb's kill: the program is gone, as gdb then says; `monitor
        // reset` is the way to start again under the debugger.
        session.release();
        drop_connection(false);
        log("gdb: debugger killed the run");
        return finish(StopInfo{StopReason::Quit, machine_.pc(), 0, "killed by the debugger"});
    }
  }
}

}  // namespace

int serve(Machine& machine, const ServerOptions& options) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto fail = [&](const std::string& what) {
    const std::string line = "gdb: cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + what;
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    return 2;
  };
  if (!listener) return fail(errno_text());
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another host
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text());
  if (::listen(listener.get(), 1) != 0) return fail(errno_text());
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text());

  Server server(machine, options, std::move(listener));
  std::string why;
  if (!server.start(why)) return fail(why);
  const std::string line = "gdb: listening on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  if (options.announce) {
    options.announce(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return server.run();
}

}  // namespace mpc555::gdb
