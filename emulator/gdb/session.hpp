#pragma once
// Command dispatcher of the GDB stub: turns packet payloads into Machine
// calls and replies. It never runs the machine itself; resumes are handed
// back to the server loop, which owns the connection and the threads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/machine.hpp"

namespace mpc555::gdb {

// Register numbers as GDB's powerpc:common description orders them; the
// 'g' packet carries them in this order.
namespace regnum {
inline constexpr unsigned kGpr0 = 0;    // r0-r31, 32 bits
inline constexpr unsigned kFpr0 = 32;   // f0-f31, 64 bits: not modelled, reported unavailable
inline constexpr unsigned kPc = 64;
inline constexpr unsigned kMsr = 65;
inline constexpr unsigned kCr = 66;
inline constexpr unsigned kLr = 67;
inline constexpr unsigned kCtr = 68;
inline constexpr unsigned kXer = 69;
inline constexpr unsigned kFpscr = 70;  // not modelled, reported unavailable
inline constexpr unsigned kCount = 71;  // those the 'g' packet carries
// The exception registers and the decrementer, read and written with 'p'
// and 'P' only (gdb asks for those past the 'g' packet one by one).
inline constexpr unsigned kSrr0 = 71;
inline constexpr unsigned kSrr1 = 72;
inline constexpr unsigned kDar = 73;
inline constexpr unsigned kDsisr = 74;
inline constexpr unsigned kDec = 75;
inline constexpr unsigned kEnd = 76;
}  // namespace regnum

// Largest packet we accept and announce; 'm' replies are capped to fit.
inline constexpr std::size_t kPacketSize = 0x1000;

// Each breakpoint is a code hook, each watch range is checked at every load
// and store: beyond these the debugger gets an error reply (gdb then says
// it cannot insert the breakpoint) rather than a board that crawls.
inline constexpr std::size_t kMaxBreakpoints = 256;  // distinct addresses
inline constexpr std::size_t kMaxWatchpoints = 32;   // distinct ranges and kinds

const std::string& target_xml();

struct Action {
  enum class Kind : std::uint8_t {
    Reply,   // send `reply` ("" is the "not supported" answer)
    Resume,  // run (or step) the machine, then send a stop reply
    Detach,  // send `reply` ("OK"), then drop the connection
    Kill,    // end the run: drop the connection, no reply
  };
  Kind kind = Kind::Reply;
  std::string reply;
  bool step = false;                // Resume: one instruction instead of a run
  std::vector<std::string> output;  // console text for GDB ('O' packets), sent first
};

class Session {
 public:
  explicit Session(Machine& machine);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Action handle(std::string_view packet);

  // Packets that report a stop: console text first when the stop carries a
  // message, then the stop reply, which '?' answers from then on. A stop
  // that ends the run (a bound reached, the user quit) is an exit, "W00".
  std::vector<std::string> stop_packets(const StopInfo& stop);
  // True when a stop of this kind ends the run for good.
  static bool ends_run(const StopInfo& stop);
  // The stop of a machine that a debugger has just attached to, halted.
  void attached();
  const std::string& last_stop() const { return last_stop_; }
  bool no_ack() const { return no_ack_; }

  // Takes out every breakpoint and watchpoint the debugger set and ends
  // its catch of exception entries, as a detach must leave the firmware
  // running free.
  void release();

  bool breakpoint_at(std::uint32_t addr) const;

  // A watchpoint stops before its access, as the core's data breakpoints
  // do; resuming from there must carry the access out with the watchpoints
  // lifted, or it would fire again without progress.
  bool stopped_on_watch() const { return watch_stop_pc_ && *watch_stop_pc_ == machine_.pc(); }
  void lift_watchpoints();
  void restore_watchpoints();

 private:
  struct Point {
    char type;  // '0'/'1' breakpoint, '2' write, '3' read, '4' access watchpoint
    std::uint32_t addr;
    std::uint32_t len;
    auto operator<=>(const Point&) const = default;
  };

  Action reply(std::string text) const { return Action{Action::Kind::Reply, std::move(text), false, {}}; }
  Action read_registers() const;
  Action write_registers(std::string_view args);
  Action read_register(std::string_view args) const;
  Action write_register(std::string_view args);
  Action read_memory(std::string_view args) const;
  Action write_memory(std::string_view args, bool binary);
  Action resume(std::string_view args, bool step, bool with_signal);
  Action vcont(std::string_view args);
  Action point(std::string_view args, bool insert);
  Action query(std::string_view packet);
  Action monitor(std::string_view hex_command);
  // The `monitor` commands, one handler each (kMonitorCommands): `args` as
  // typed after the name, `out` the text for gdb's console; false for a
  // refused command (an error reply follows the text).
  bool monitor_reset(std::string_view args, std::string& out);
  bool monitor_info(std::string_view args, std::string& out);
  bool monitor_catch(std::string_view args, std::string& out);
  bool monitor_help(std::string_view args, std::string& out);
  struct MonitorCommand;
  static const MonitorCommand kMonitorCommands[];

  std::optional<std::uint32_t> reg(unsigned n) const;
  bool set_reg(unsigned n, std::uint32_t value);
  std::string expedited() const;
  std::string halted() const;  // the stop reply of a board halted for the debugger
  bool insert_point(const Point& p);
  void remove_point(const Point& p);
  template <typename F>
  void for_each_watch(F f) const;

  Machine& machine_;
  // As GDB inserted them, with how often: it may insert one twice (Z0 and
  // Z1 at one address, two watch commands), and each needs its own removal.
  std::map<Point, std::size_t> points_;
  std::size_t breakpoints_ = 0;  // distinct breakpoint addresses in the machine
  std::size_t watches_ = 0;      // distinct watch ranges in the machine
  std::string last_stop_ = "S05";
  std::optional<std::uint32_t> watch_stop_pc_;
  bool no_ack_ = false;
  bool catching_ = false;  // every exception entry stops (monitor catch on)
};

}  // namespace mpc555::gdb
