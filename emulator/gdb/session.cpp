/*
 * Decodes one unframed debugger packet at a time, acts on the halted machine and hands back an
 * Action for the caller to carry out. Register and memory requests are parsed, bounds-checked and
 * answered at once; a resume only sets the pc, if asked to, and reports whether to step or run.
 * Breakpoints and watchpoints are counted in a map beside the machine's own set, so repeated or
 * overlapping insertions reach the machine once and leave it with the last removal. Per-connection
 * state starts afresh in attached(), while release() takes the points out again. Malformed
 * requests get an error reply, and unknown ones the empty reply that means unsupported.
 */
#include "gdb/session.hpp"

#include <algorithm>
#include <cstdio>

#include "gdb/packet.hpp"
#include "gdb/replies.hpp"
#include "util/hex.hpp"

namespace mpc555::gdb {

namespace {

// 128 + 256 + 24 + 4 = 412 bytes, so 824 hex digits. The sum must agree with reg_bytes() over
// registers 0 to kCount - 1, since write_registers() walks its buffer by those sizes.
constexpr std::size_t kGBytes = 32 * 4 + 32 * 8 + 6 * 4 + 4;  // the 'g' packet, in bytes

// Splits "a,b" (or "a,b:rest" when `rest` is wanted) into two hex numbers.
struct AddrLen {
  // Points into the packet text and is valid only as long as that is.
  std::uint32_t addr;
  std::uint32_t len;
  std::string_view rest;
};
// Splits at the first comma and, with data, at the first colon after it, so binary data may itself
// hold either character. "1000,4:deadbeef" gives addr 0x1000, len 4 and rest "deadbeef". Whether
// the data really has that length is left to the caller.
std::optional<AddrLen> parse_addr_len(std::string_view args, bool with_data) {
  const auto comma = args.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view len_text = args.substr(comma + 1);
  std::string_view rest;
  if (with_data) {
    const auto colon = len_text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = len_text.substr(colon + 1);
    len_text = len_text.substr(0, colon);
  }
  const auto addr = parse_hex32(args.substr(0, comma));
  const auto len = parse_hex32(len_text);
  if (!addr || !len) return std::nullopt;
  return AddrLen{*addr, *len, rest};
}

// Describes the registers to gdb. Each regnum must equal the constant in namespace regnum, because
// gdb uses it as the number in 'p' and 'P' and as the position in 'g'.
std::string build_target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>powerpc:common</architecture>\n"
      "  <feature name=\"org.gnu.gdb.power.core\">\n";
  for (unsigned i = 0; i < 32; ++i) {
    xml += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" type=\"uint32\" regnum=\"" +
           std::to_string(regnum::kGpr0 + i) + "\"/>\n";
  }
  // These six numbers are written out as literals, so a change to kPc through kXer must be made
  // here too.
  xml +=
      "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"64\"/>\n"
      "    <reg name=\"msr\" bitsize=\"32\" type=\"uint32\" regnum=\"65\"/>\n"
      "    <reg name=\"cr\" bitsize=\"32\" type=\"uint32\" regnum=\"66\"/>\n"
      "    <reg name=\"lr\" bitsize=\"32\" type=\"code_ptr\" regnum=\"67\"/>\n"
      "    <reg name=\"ctr\" bitsize=\"32\" type=\"uint32\" regnum=\"68\"/>\n"
      "    <reg name=\"xer\" bitsize=\"32\" type=\"uint32\" regnum=\"69\"/>\n"
      "  </feature>\n"
      "  <feature name=\"org.gnu.gdb.power.fpu\">\n";
  for (unsigned i = 0; i < 32; ++i) {
    xml += "    <reg name=\"f" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
           std::to_string(regnum::kFpr0 + i) + "\"/>\n";
  }
  // fpscr closes the range the 'g' packet carries. The registers from 71 up sit in a feature of
  // their own and are fetched singly, through spr_of().
  xml +=
      "    <reg name=\"fpscr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
      "  </feature>\n"
      "  <feature name=\"mpc5xx.exceptions\">\n"
      "    <reg name=\"srr0\" bitsize=\"32\" type=\"code_ptr\" regnum=\"71\"/>\n"
      "    <reg name=\"srr1\" bitsize=\"32\" type=\"uint32\" regnum=\"72\"/>\n"
      "    <reg name=\"dar\" bitsize=\"32\" type=\"data_ptr\" regnum=\"73\"/>\n"
      "    <reg name=\"dsisr\" bitsize=\"32\" type=\"uint32\" regnum=\"74\"/>\n"
      "    <reg name=\"dec\" bitsize=\"32\" type=\"uint32\" regnum=\"75\"/>\n"
      "  </feature>\n"
      "</target>\n";
  return xml;
}

// The SPR behind a register past the 'g' packet.
std::optional<unsigned> spr_of(unsigned n) {
  switch (n) {
    case regnum::kSrr0: return 26;
    case regnum::kSrr1: return 27;
    case regnum::kDar: return 19;
    case regnum::kDsisr: return 18;
    case regnum::kDec: return 22;
    default: return std::nullopt;
  }
}

// fpscr counts as an FPU register but is 4 bytes wide, so this test and reg_bytes() can't stand in
// for each other.
bool is_fpu_reg(unsigned n) { return (n >= regnum::kFpr0 && n < regnum::kFpr0 + 32) || n == regnum::kFpscr; }
unsigned reg_bytes(unsigned n) { return n >= regnum::kFpr0 && n < regnum::kFpr0 + 32 ? 8 : 4; }

bool is_breakpoint(char type) { return type == '0' || type == '1'; }

std::optional<WatchKind> watch_kind(char type) {
  switch (type) {
    case '2': return WatchKind::Write;
    case '3': return WatchKind::Read;
    case '4': return WatchKind::Access;
    default: return std::nullopt;
  }
}

// Longest memory read one reply carries: "$" + 2 digits per byte + "#cs".
constexpr std::uint32_t kMaxRead = (kPacketSize - 4) / 2;
// Watchpoints beyond this length are refused rather than made slow.
constexpr std::uint32_t kMaxWatch = 0x10000;

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays good and chunked
// reads see the same text.
const std::string& target_xml() {
  static const std::string xml = build_target_xml();
  return xml;
}

// Keeps a reference, and the destructor still calls into the machine, so the machine must outlive
// the session.
Session::Session(Machine& machine) : machine_(machine) {}

Session::~Session() { release(); }

// A new connection starts with acknowledgements on, whatever the previous one negotiated, and must
// not inherit its watchpoint stop.
void Session::attached() {
  no_ack_ = false;
  watch_stop_pc_.reset();
  last_stop_ = halted();
}

Action Session::handle(std::string_view packet) {
  if (packet.empty()) return reply("");
  const char cmd = packet.front();
  const std::string_view args = packet.substr(1);
  switch (cmd) {
    case '?': return reply(last_stop_);
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': return read_register(args);
    case 'P': return write_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'c': return resume(args, false, false);
    case 'C': return resume(args, false, true);
    case 's': return resume(args, true, false);
    case 'S': return resume(args, true, true);
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    // The run-control actions touch nothing here: ending the run or dropping the connection is up
    // to the caller.
    case 'k': return Action{Action::Kind::Kill, {}, false, {}};
    case 'D': return Action{Action::Kind::Detach, "OK", false, {}};
    case 'H': return reply("OK");  // one thread: every thread selection names it
    case 'T': return reply("OK");  // ... and it is alive
    case 'q':
    case 'Q': return query(packet);
    case 'v':
      // gdb uses vCont only if all four actions are listed, so C and S are offered although their
      // signals are dropped.
      if (packet == "vCont?") return reply("vCont;c;C;s;S");
      if (packet.starts_with("vCont;")) return vcont(packet.substr(6));
      return reply("");
    default: return reply("");
  }
}

Action Session::query(std::string_view packet) {
  if (packet.starts_with("qSupported")) {
    char size[16];
    // The protocol wants the size in hex without a prefix: 0x1000 goes out as "1000".
    std::snprintf(size, sizeof size, "%zx", kPacketSize);
    return reply(std::string("PacketSize=") + size +
                 ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+");
  }
  if (packet == "QStartNoAckMode") {
    no_ack_ = true;
    return reply("OK");
  }
  if (packet.starts_with("qXfer:features:read:")) {
    std::string_view rest = packet.substr(20);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return reply(error(0));
    if (rest.substr(0, colon) != "target.xml") return reply(error(0));
    const auto range = parse_addr_len(rest.substr(colon + 1), false);
    if (!range) return reply(error(0));
    const std::string& xml = target_xml();
    // An offset equal to the size is valid and yields a bare "l", the end marker; only one beyond
    // it is an error. This check also keeps the subtraction below from wrapping.
    if (range->addr > xml.size()) return reply(error(kEInval));
    // Serves the document in pieces. If it had 5000 bytes, a request for 0xffb bytes at 0 would
    // return "m" and 2046 bytes, and one at offset 4092 "l" and the last 908.
    const std::size_t take = std::min<std::size_t>({range->len, xml.size() - range->addr, kMaxRead});
    const bool last = range->addr + take >= xml.size();
    return reply((last ? "l" : "m") + xml.substr(range->addr, take));
  }
  if (packet == "qAttached") return reply("1");  // quitting GDB detaches, it does not kill
  if (packet == "qSymbol::") return reply("OK");
  if (packet.starts_with("qRcmd,")) return monitor(packet.substr(6));
  return reply("");
}

// Yields nothing for the FPU registers and for numbers past the last one; the readers turn that
// into 'x' digits.
std::optional<std::uint32_t> Session::reg(unsigned n) const {
  if (n < 32) return machine_.gpr(n);
  switch (n) {
    case regnum::kPc: return machine_.pc();
    case regnum::kMsr: return machine_.msr();
    case regnum::kCr: return machine_.cr();
    case regnum::kLr: return machine_.lr();
    case regnum::kCtr: return machine_.ctr();
    case regnum::kXer: return machine_.xer();
    default: break;
  }
  if (const auto spr = spr_of(n)) return machine_.spr(*spr);
  return std::nullopt;
}

// Returns false, with nothing changed, for a register that has no value behind it.
bool Session::set_reg(unsigned n, std::uint32_t value) {
  if (n < 32) {
    machine_.set_gpr(n, value);
    return true;
  }
  switch (n) {
    case regnum::kPc: machine_.set_pc(value); return true;
    case regnum::kMsr: machine_.set_msr(value); return true;
    case regnum::kCr: machine_.set_cr(value); return true;
    case regnum::kLr: machine_.set_lr(value); return true;
    case regnum::kCtr: machine_.set_ctr(value); return true;
    case regnum::kXer: machine_.set_xer(value); return true;
    default: break;
  }
  const auto spr = spr_of(n);
  if (!spr) return false;
  machine_.set_spr(*spr, value);
  return true;
}

// Unavailable registers still fill their full width, 16 digits for f0-f31 and 8 for fpscr, because
// gdb finds each value by its offset alone.
Action Session::read_registers() const {
  std::string out;
  out.reserve(kGBytes * 2);
  for (unsigned n = 0; n < regnum::kCount; ++n) {
    if (const auto value = reg(n)) {
      append_hex32(out, *value);
    } else {
      out.append(reg_bytes(n) * 2, 'x');  // unavailable
    }
  }
  return reply(std::move(out));
}

// The length is checked before anything is stored, so a short packet changes no register.
Action Session::write_registers(std::string_view args) {
  const auto bytes = parse_hex_bytes(args);
  if (!bytes || bytes->size() != kGBytes) return reply(error(kEInval));
  std::size_t offset = 0;
  for (unsigned n = 0; n < regnum::kCount; ++n) {
    const unsigned size = reg_bytes(n);
    if (!is_fpu_reg(n)) {
      const std::uint8_t* b = bytes->data() + offset;
      // Values are big-endian, the target's byte order: 00 00 10 00 becomes 0x1000.
      set_reg(n, std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]);
    }
    // Advances over FPU fields as well, though their contents are ignored: pc lies at byte 128 +
    // 256 = 384.
    offset += size;
  }
  return reply("OK");
}

Action Session::read_register(std::string_view args) const {
  const auto n = parse_hex32(args);
  if (!n || *n >= regnum::kEnd) return reply(error(kEInval));
  std::string out;
  if (const auto value = reg(*n)) {
    append_hex32(out, *value);
  } else {
    out.assign(reg_bytes(*n) * 2, 'x');
  }
  return reply(std::move(out));
}

Action Session::write_register(std::string_view args) {
  const auto eq = args.find('=');
  if (eq == std::string_view::npos) return reply(error(kEInval));
  const auto n = parse_hex32(args.substr(0, eq));
  const std::string_view value_text = args.substr(eq + 1);
  // The value must have the register's exact width, 8 digits or 16, so a shortened number is
  // refused rather than padded.
  if (!n || *n >= regnum::kEnd || value_text.size() != reg_bytes(*n) * 2) return reply(error(kEInval));
  const auto value = parse_hex32(value_text);
  if (!value || !set_reg(*n, *value)) return reply(error(kEInval));  // FPU registers are not writable
  return reply("OK");
}

Action Session::read_memory(std::string_view args) const {
  const auto range = parse_addr_len(args, false);
  if (!range) return reply(error(kEInval));
  // A longer request is cut to 2046 bytes, not refused. gdb accepts a short reply and asks again
  // for the rest.
  const std::uint32_t len = std::min(range->len, kMaxRead);
  if (len == 0) return reply("");
  // The sum is taken in 64 bits so that it can't wrap. 0x10 bytes at 0xfffffff0 end exactly at the
  // top and pass; 0x11 bytes do not.
  if (range->addr + std::uint64_t{len} > 0x1'0000'0000ULL) return reply(error(kEFault));
  std::vector<std::uint8_t> bytes(len);
  if (machine_.read_memory(range->addr, bytes)) return reply(to_hex(bytes));
  // Part of the range is unmapped: answer the readable prefix, as GDB allows.
  std::size_t good = 0;
  // Probes byte by byte and stops at the first one that fails, so the reply never skips over a
  // hole. The slow path is bounded by the cap on len.
  while (good < len && machine_.read_memory(range->addr + static_cast<std::uint32_t>(good),
                                            std::span(bytes).subspan(good, 1))) {
    ++good;
  }
  if (good == 0) return reply(error(kEFault));
  return reply(to_hex(std::span(bytes).first(good)));
}

// 'M' carries hex digits and 'X' raw bytes. The raw bytes are stored as they come, so the
// protocol's escapes must already be undone when the packet reaches handle().
Action Session::write_memory(std::string_view args, bool binary) {
  const auto range = parse_addr_len(args, true);
  if (!range) return reply(error(kEInval));
  std::vector<std::uint8_t> bytes;
  if (binary) {
    bytes.assign(range->rest.begin(), range->rest.end());
  } else {
    auto parsed = parse_hex_bytes(range->rest);
    if (!parsed) return reply(error(kEInval));
    bytes = std::move(*parsed);
  }
  if (bytes.size() != range->len) return reply(error(kEInval));
  // gdb sends an empty 'X' to find out whether binary writes are supported, and OK tells it yes.
  if (bytes.empty()) return reply("OK");
  if (range->addr + std::uint64_t{bytes.size()} > 0x1'0000'0000ULL) return reply(error(kEFault));
  if (!machine_.write_memory(range->addr, bytes)) return reply(error(kEFault));
  return reply("OK");
}

Action Session::resume(std::string_view args, bool step, bool with_signal) {
  // "c[addr]", "s[addr]", "Csig[;addr]", "Ssig[;addr]". Signals are not
  // delivered: the chip has no host process to deliver them to.
  std::string_view addr_text = args;
  if (with_signal) {
    const auto semi = args.find(';');
    const std::string_view sig = args.substr(0, semi);
    // The signal must still be two hex digits even though its value is dropped. "C05;1000" has
    // signal 05 and resumes at 0x1000.
    if (sig.size() != 2 || !parse_hex32(sig)) return reply(error(kEInval));
    addr_text = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
  }
  if (!addr_text.empty()) {
    const auto addr = parse_hex32(addr_text);
    if (!addr) return reply(error(kEInval));
    // Moving the pc away from a watchpoint stop also makes stopped_on_watch() false, since that
    // compares the two addresses.
    machine_.set_pc(*addr);
  }
  return Action{Action::Kind::Resume, {}, step, {}};
}

Action Session::vcont(std::string_view args) {
  // One thread: the first action applies to it.
  const std::string_view action = args.substr(0, args.find(';'));
  const std::string_view verb = action.substr(0, action.find(':'));
  if (verb == "c") return Action{Action::Kind::Resume, {}, false, {}};
  if (verb == "s") return Action{Action::Kind::Resume, {}, true, {}};
  if (verb.size() == 3 && (verb[0] == 'C' || verb[0] == 'S') && parse_hex32(verb.substr(1))) {
    return Action{Action::Kind::Resume, {}, verb[0] == 'S', {}};
  }
  return reply(error(kEInval));
}

// Checks the type before the numbers, so an unsupported type gets the empty reply even if the rest
// is malformed.
Action Session::point(std::string_view args, bool insert) {
  // "type,addr,kind" with optional ";cond..." we did not announce and ignore.
  args = args.substr(0, args.find(';'));
  if (args.size() < 2 || args[1] != ',') return reply(error(kEInval));
  const char type = args[0];
  if (!is_breakpoint(type) && !watch_kind(type)) return reply("");  // not supported
  const auto range = parse_addr_len(args.substr(2), false);
  if (!range) return reply(error(kEInval));
  // The kind of a breakpoint is replaced by 4, which gives every breakpoint at an address the same
  // key and lets breakpoint_at() look it up. A watchpoint keeps its length, so its removal must
  // name the same one.
  const std::uint32_t len = is_breakpoint(type) ? 4 : range->len;
  if (len == 0 || len > kMaxWatch || range->addr + std::uint64_t{len} > 0x1'0000'0000ULL) {
    return reply(error(kEInval));
  }
  const Point p{type, range->addr, len};
  if (!insert) {
    remove_point(p);  // removing what is not there is no error
    return reply("OK");
  }
  return reply(insert_point(p) ? "OK" : error(kENoSpace));
}

// The machine holds each breakpoint address and each watch range once.
bool Session::insert_point(const Point& p) {
  if (const auto it = points_.find(p); it != points_.end()) {
    ++it->second;
    return true;
  }
  if (is_breakpoint(p.type)) {
    // p itself is not in the map yet, so a hit means the other breakpoint type already holds this
    // address and the machine needs no second one.
    if (!breakpoint_at(p.addr)) {
      if (breakpoints_ >= kMaxBreakpoints) return false;
      machine_.add_breakpoint(p.addr);
      ++breakpoints_;
    }
  } else {
    if (watches_ >= kMaxWatchpoints) return false;
    machine_.add_watchpoint(p.addr, p.len, *watch_kind(p.type));
    ++watches_;
  }
  points_.emplace(p, 1);
  return true;
}

void Session::remove_point(const Point& p) {
  const auto it = points_.find(p);
  if (it == points_.end()) return;
  if (--it->second > 0) return;
  // Must come before the breakpoint_at() test, which would otherwise find p itself and leave the
  // breakpoint in the machine. With Z0 and Z1 both at 0x1000, the first removal keeps it and the
  // second takes it out.
  points_.erase(it);
  if (is_breakpoint(p.type)) {
    if (!breakpoint_at(p.addr)) {
      machine_.remove_breakpoint(p.addr);
      --breakpoints_;
    }
  } else {
    machine_.remove_watchpoint(p.addr, p.len, *watch_kind(p.type));
    --watches_;
  }
}

bool Session::breakpoint_at(std::uint32_t addr) const {
  return points_.contains(Point{'0', addr, 4}) || points_.contains(Point{'1', addr, 4});
}

// Visits each watchpoint once, whatever its count, to match what the machine holds. f must not add
// or remove points while the map is being walked.
template <typename F>
void Session::for_each_watch(F f) const {
  for (const auto& [p, count] : points_) {
    if (watch_kind(p.type)) f(p);
  }
}

// Takes the watchpoints out of the machine only; points_ and watches_ stay as they are for
// restore_watchpoints(). No point should be inserted between the two calls, or the machine would
// be given it twice.
void Session::lift_watchpoints() {
  for_each_watch([&](const Point& p) { machine_.remove_watchpoint(p.addr, p.len, *watch_kind(p.type)); });
}

void Session::restore_watchpoints() {
  for_each_watch([&](const Point& p) { machine_.add_watchpoint(p.addr, p.len, *watch_kind(p.type)); });
  // The access has been carried out by now, so the next resume needs no lifting.
  watch_stop_pc_.reset();
}

// Also run by the destructor. A second call does nothing, because the first leaves the map empty
// and the catch flag off.
void Session::release() {
  if (catching_) machine_.set_catch_exceptions(false);
  catching_ = false;
  for (const auto& [p, count] : points_) {
    if (is_breakpoint(p.type)) {
      // Z0 and Z1 at one address share the machine's breakpoint.
      if (p.type == '1' || !points_.contains(Point{'1', p.addr, 4})) machine_.remove_breakpoint(p.addr);
    } else {
      machine_.remove_watchpoint(p.addr, p.len, *watch_kind(p.type));
    }
  }
  points_.clear();
  breakpoints_ = 0;
  watches_ = 0;
}

}  // namespace mpc555::gdb
