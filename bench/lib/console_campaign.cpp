#include "console_campaign.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "console_model.hpp"
#include "drive.hpp"
#include "util/hex.hpp"

namespace mpc555::bench {

namespace {

using namespace console_model;
constexpr std::uint8_t CR = kCr, LF = kLf, BS = kBs, CAN = kCan, DEL = kDel;
constexpr std::uint64_t kCallBudget = 20'000'000;

// The case's own stream of numbers: the same seed and index give the same case.
struct Rng {
  std::mt19937_64 engine;
  std::uint64_t next() { return engine(); }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }
  std::uint8_t letter() { return static_cast<std::uint8_t>((chance(50) ? 'a' : 'A') + below(26)); }
  std::uint8_t not_line_end() {
    std::uint8_t b;
    do b = byte(); while (b == CR || b == LF);
    return b;
  }
  std::uint8_t hex_digit() {
    static const char digits[] = "0123456789abcdefABCDEF";
    return static_cast<std::uint8_t>(digits[below(22)]);
  }
  void repeat(std::vector<std::uint8_t>& out, unsigned n, std::uint8_t (Rng::*pick)()) {
    for (; n > 0; --n) out.push_back((this->*pick)());
  }
};

// ---- line input: four shapes of typing ---------------------------------------

void any_bytes(Rng& rng, std::vector<std::uint8_t>& rx) { rng.repeat(rx, rng.below(200), &Rng::byte); }

void long_line(Rng& rng, std::vector<std::uint8_t>& rx) {  // past the 127 that fit
  for (unsigned n = 120 + rng.below(300); n > 0; --n) rx.push_back(rng.chance(70) ? rng.letter() : rng.not_line_end());
}

void editing_bursts(Rng& rng, std::vector<std::uint8_t>& rx) {
  const unsigned target = 10 + rng.below(300);
  while (rx.size() < target) {
    const unsigned pick = rng.below(10);
    if (pick < 4) {
      rng.repeat(rx, 1 + rng.below(20), &Rng::letter);
    } else if (pick < 6) {
      rx.insert(rx.end(), 1 + rng.below(12), BS);
    } else if (pick == 6) {
      rx.push_back(DEL);
    } else if (pick == 7) {
      rx.push_back(CAN);
    } else if (pick == 8) {
      rx.push_back(rng.not_line_end());
    } else {  // fill to the limit, then edit at it
      rng.repeat(rx, 125 + rng.below(6), &Rng::letter);
      rx.insert(rx.end(), rng.below(3), BS);
    }
  }
}

void mixed_line_ends(Rng& rng, std::vector<std::uint8_t>& rx) {  // the first ends the line, the rest stays queued
  static const std::vector<std::uint8_t> ends[] = {{CR}, {LF}, {CR, LF}, {LF, CR}};
  for (unsigned seg = 1 + rng.below(4); seg > 0; --seg) {
    rng.repeat(rx, rng.below(12), &Rng::letter);
    const auto& end = ends[rng.below(4)];
    rx.insert(rx.end(), end.begin(), end.end());
  }
}

void make_line(Rng& rng, ConsoleCase& c) {
  c.echo = c.kind == CaseKind::EditLine ? 1 : (rng.chance(50) ? 0 : static_cast<std::uint8_t>(2 + rng.below(254)));
  static void (*const shapes[])(Rng&, std::vector<std::uint8_t>&) = {any_bytes, long_line, editing_bursts,
                                                                      mixed_line_ends};
  shapes[rng.below(4)](rng, c.rx);
  c.rx.push_back(rng.chance(50) ? CR : LF);
}

// ---- the other kinds -----------------------------------------------------------

void make_getn(Rng& rng, ConsoleCase& c, std::uint64_t ordinal) {
  c.num = static_cast<unsigned>(ordinal % 256);  // every count 0..255 in order
  rng.repeat(c.rx, c.num + rng.below(6), &Rng::byte);
  c.rcount = static_cast<std::uint16_t>(rng.below(std::min(c.num, kLineMax) + 1));
}

std::uint8_t address_text(Rng& rng) {
  const unsigned pick = rng.below(100);
  if (pick < 45) return rng.hex_digit();
  if (pick < 60) return static_cast<std::uint8_t>((rng.chance(50) ? 'g' : 'G') + rng.below(20));
  if (pick < 72) return ' ';
  if (pick < 76) return 'x';
  return static_cast<std::uint8_t>(1 + rng.below(255));
}

void make_get_addr(Rng& rng, ConsoleCase& c) {
  c.line.resize(kInbuf);
  const unsigned len = rng.below(kInbuf);
  for (unsigned i = 0; i < kInbuf; ++i) {
    // After the line: leftovers of earlier reads, digits too.
    c.line[i] = i < len ? address_text(rng) : rng.chance(50) ? rng.hex_digit() : rng.byte();
  }
  c.line[len] = 0;
  c.wcount = static_cast<std::uint16_t>(len);
  c.rcount = static_cast<std::uint16_t>(rng.below(len + 1));
  c.addr = static_cast<std::uint32_t>(rng.next());
}

NumberOp number_op(Rng& rng) {
  static const std::uint32_t interesting[] = {0,       1,          9,        10,          0xF,        0x10,
                                              0x1F,    0xABC,      0xABCDEF, 999'999,     1'000'000,  0x7FFFFFFF,
                                              0x80000000, 4'294'967'295u};
  NumberOp op;
  op.op = static_cast<NumberOp::Op>(rng.below(5));
  op.value = rng.chance(40) ? interesting[rng.below(std::size(interesting))]
                            : static_cast<std::uint32_t>(rng.next() >> rng.below(32));
  switch (op.op) {
    case NumberOp::Op::Puth: op.arg = static_cast<std::int32_t>(rng.below(18)) - 5; break;
    case NumberOp::Op::StrHexNum:
      op.arg = rng.chance(80) ? static_cast<std::int32_t>(rng.below(5)) : 255;
      op.offset = static_cast<std::uint16_t>(1 + rng.below(kInbuf - 1));
      break;
    case NumberOp::Op::Itoa:
    case NumberOp::Op::Htoa: op.offset = static_cast<std::uint16_t>(1 + rng.below(kInbuf - 12)); break;
    default: break;
  }
  return op;
}

void make_numbers(Rng& rng, ConsoleCase& c) {
  c.line.resize(kInbuf);
  for (unsigned i = 1; i < kInbuf; ++i) c.line[i] = rng.chance(85) ? rng.hex_digit() : rng.chance(50) ? 0 : rng.byte();
  c.line[0] = 0;
  c.line[kInbuf - 1] = 0;
  for (unsigned n = 1 + rng.below(4); n > 0; --n) c.ops.push_back(number_op(rng));
}

void make_greeting(Rng& rng, ConsoleCase& c) { rng.repeat(c.rx, 1 + rng.below(5), &Rng::byte); }

// Of every 20 cases: 7 editing lines, 4 silent lines, 3 getn, 3 GetAddr
// sequences, 2 number outputs, 1 greeting loop.
struct KindShare {
  CaseKind kind;
  unsigned of_20;
};
constexpr KindShare kShares[] = {{CaseKind::EditLine, 7}, {CaseKind::SilentLine, 4}, {CaseKind::Getn, 3},
                                 {CaseKind::GetAddr, 3},  {CaseKind::Numbers, 2},    {CaseKind::Greeting, 1}};

std::string hex_bytes(const std::vector<std::uint8_t>& bytes, std::size_t limit = 400) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i) s += ' ';
    s += b;
  }
  if (bytes.size() > limit) s += " ...";
  return s;
}

const char* op_name(NumberOp::Op op) {
  switch (op) {
    case NumberOp::Op::Puth: return "puth";
    case NumberOp::Op::Puti: return "puti";
    case NumberOp::Op::Itoa: return "itoa";
    case NumberOp::Op::Htoa: return "htoa";
    case NumberOp::Op::StrHexNum: return "StrHexNum";
  }
  return "?";
}

std::string stop_text(const StopInfo& s) {
  if (!s.message.empty()) return s.message;
  switch (s.reason) {
    case StopReason::TimeLimit: return "time bound reached";
    case StopReason::InstructionLimit: return "instruction budget exhausted";
    case StopReason::Quit: return "waits for input that never comes";
    case StopReason::BusFault: return "bus fault";
    case StopReason::WidthFault: return "width fault";
    case StopReason::WatchdogTimeout: return "watchdog timeout";
    case StopReason::CpuException: return "CPU exception";
    default: return "stopped at pc " + hex32(s.pc);
  }
}

}  // namespace

// ---- cases ------------------------------------------------------------------

const char* kind_name(CaseKind kind) {
  switch (kind) {
    case CaseKind::EditLine: return "GetString-edit";
    case CaseKind::SilentLine: return "GetString-silent";
    case CaseKind::Getn: return "getn";
    case CaseKind::GetAddr: return "GetAddr";
    case CaseKind::Numbers: return "numbers";
    case CaseKind::Greeting: return "greeting";
  }
  return "?";
}

std::optional<CaseKind> kind_from_name(const std::string& name) {
  for (auto k : {CaseKind::EditLine, CaseKind::SilentLine, CaseKind::Getn, CaseKind::GetAddr, CaseKind::Numbers,
                 CaseKind::Greeting})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

const std::vector<std::uint8_t>& greeting_bytes() {
  static const std::vector<std::uint8_t> bytes = {0x0D, 0x0A, 0x20, 'H', 'e', 'l', 'l', 'o',
                                                  0x20, 'W',  'o',  'r', 'l', 'd', '!'};
  return bytes;
}

ConsoleCase make_case(std::uint64_t index, std::uint64_t seed) {
  Rng rng{std::mt19937_64(seed * 0x2545F4914F6CDD1DULL + index)};
  ConsoleCase c;
  c.index = index;
  const unsigned slot = static_cast<unsigned>(index % 20);
  unsigned first = 0;  // the kind's first slot
  for (const KindShare& share : kShares) {
    if (slot < first + share.of_20) {
      c.kind = share.kind;
      break;
    }
    first += share.of_20;
  }
  switch (c.kind) {
    case CaseKind::EditLine:
    case CaseKind::SilentLine: make_line(rng, c); break;
    case CaseKind::Getn: make_getn(rng, c, (index / 20) * 3 + (slot - first)); break;
    case CaseKind::GetAddr: make_get_addr(rng, c); break;
    case CaseKind::Numbers: make_numbers(rng, c); break;
    case CaseKind::Greeting: make_greeting(rng, c); break;
  }
  return c;
}

std::string serialize(const ConsoleCase& c) {
  std::ostringstream out;
  out << "kind: " << kind_name(c.kind) << "\nindex: " << c.index << "\necho: " << unsigned(c.echo)
      << "\nnum: " << c.num << "\nrcount: " << c.rcount << "\nwcount: " << c.wcount << "\naddr: " << hex32(c.addr)
      << "\nrx: " << hex_bytes(c.rx, c.rx.size()) << "\nline: " << hex_bytes(c.line, c.line.size()) << "\n";
  for (const auto& op : c.ops)
    out << "op: " << op_name(op.op) << " " << hex32(op.value) << " " << op.arg << " " << op.offset << "\n";
  return out.str();
}

ConsoleCase parse_case(const std::string& text) {
  ConsoleCase c;
  std::istringstream in(text);
  std::string line;
  auto bytes_of = [](const std::string& s) {
    std::vector<std::uint8_t> v;
    std::istringstream b(s);
    std::string tok;
    while (b >> tok) v.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    return v;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("reproducer: cannot read \"" + line + "\"");
    const std::string key = line.substr(0, colon);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    try {
      if (key == "kind") {
        auto k = kind_from_name(value);
        if (!k) throw std::runtime_error("unknown kind");
        c.kind = *k;
      } else if (key == "index") c.index = std::stoull(value);
      else if (key == "echo") c.echo = static_cast<std::uint8_t>(std::stoul(value));
      else if (key == "num") c.num = static_cast<unsigned>(std::stoul(value));
      else if (key == "rcount") c.rcount = static_cast<std::uint16_t>(std::stoul(value));
      else if (key == "wcount") c.wcount = static_cast<std::uint16_t>(std::stoul(value));
      else if (key == "addr") c.addr = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
      else if (key == "rx") c.rx = bytes_of(value);
      else if (key == "line") c.line = bytes_of(value);
      else if (key == "op") {
        std::istringstream o(value);
        std::string name, v;
        NumberOp op{};
        o >> name >> v >> op.arg >> op.offset;
        bool known = false;
        for (auto k : {NumberOp::Op::Puth, NumberOp::Op::Puti, NumberOp::Op::Itoa, NumberOp::Op::Htoa,
                       NumberOp::Op::StrHexNum})
          if (name == op_name(k)) op.op = k, known = true;
        if (!known || !o) throw std::runtime_error("bad op");
        op.value = static_cast<std::uint32_t>(std::stoul(v, nullptr, 16));
        c.ops.push_back(op);
      }
    } catch (const std::exception&) {
      throw std::runtime_error("reproducer: cannot read \"" + line + "\"");
    }
  }
  if ((c.kind == CaseKind::GetAddr || c.kind == CaseKind::Numbers) && c.line.size() != kInbuf)
    throw std::runtime_error("reproducer: line must hold 128 bytes");
  return c;
}

// ---- the rig ------------------------------------------------------------------

ConsoleRig::ConsoleRig(std::shared_ptr<const Image> image) : machine_(image), guard_(*image) {
  Machine& m = machine_;
  g_ = {m.addr_of("serial::inbuf"), m.addr_of("serial::Wcount"), m.addr_of("serial::Rcount"),
        m.addr_of("serial::echo"),  m.addr_of("serial::Addr"),   m.addr_of("serial::SByte"),
        m.addr_of("serial::ioport")};
  guard_.attach(m);
  m.set_rx_paced(1, true);
  // Idle with nothing on the way in or out: the firmware waits for input
  // that no case will send, so the run ends there.
  end_when_quiet(m);

  const Picos bound = m.now() + kPicosPerSecond;
  StopInfo stop = m.run_until(m.addr_of("serial::InitCom"), RunLimits{bound, {}});
  if (stop.reason != StopReason::Breakpoint)
    throw std::runtime_error(image->path() + ": does not reach InitCom: " + stop_text(stop));
  main_depth_ = guard_.stack_end() - m.gpr(1);
  stop = m.run_until(m.addr_of("serial::GetSByte"), RunLimits{bound, {}});
  if (stop.reason != StopReason::Breakpoint)
    throw std::runtime_error(image->path() + ": does not reach the console wait: " + stop_text(stop));
  stop = m.run(RunLimits{m.now() + kPicosPerSecond / 10, {}});
  if (stop.reason != StopReason::Quit && stop.reason != StopReason::TimeLimit)
    throw std::runtime_error(image->path() + ": greeting loop stops: " + stop_text(stop));
  if (auto tx = sent(1); tx != greeting_bytes())
    throw std::runtime_error(image->path() + ": first greeting differs: " + hex_bytes(tx));
  retake_snapshot();
}

void ConsoleRig::retake_snapshot() { snapshot_ = machine_.snapshot(); }

std::vector<std::uint8_t> ConsoleRig::sent(unsigned channel) {
  std::vector<std::uint8_t> bytes = machine_.take_tx(channel);
  const SciLine s = machine_.sci_line(channel);
  if (s.tx_on_line) bytes.push_back(*s.tx_on_line);
  if (s.tx_waiting) bytes.push_back(*s.tx_waiting);  // handed to the data register
  return bytes;
}

std::vector<std::uint8_t> ConsoleRig::read_inbuf() {
  std::vector<std::uint8_t> buf(kInbuf);
  machine_.read_memory(g_.inbuf, buf);
  return buf;
}

std::size_t ConsoleRig::rx_left() {
  const SciLine s = machine_.sci_line(1);
  return s.rx_queued + (s.rx_on_line ? 1 : 0) + (s.rx_unread ? 1 : 0);
}

void ConsoleRig::check_call(const CallResult& r, const char* what, CaseOutcome& out) {
  if (!r.returned()) out.violations.push_back(std::string(what) + " did not return: " + stop_text(r.stop));
}

CaseOutcome ConsoleRig::run(const ConsoleCase& c) {
  Machine& m = machine_;
  CaseOutcome out;
  m.restore(*snapshot_);
  guard_.clear();
  auto fail = [&](std::string text) { out.violations.push_back(std::move(text)); };
  auto invariants = [&](const char* after) {
    const unsigned w = m.read16(g_.wcount), r = m.read16(g_.rcount);
    if (w > kLineMax) fail(std::string("after ") + after + ": Wcount " + std::to_string(w) + " > 127");
    else if (m.read8(g_.inbuf + w) != 0) fail(std::string("after ") + after + ": inbuf[Wcount] is not 0");
    if (r > w) fail(std::string("after ") + after + ": Rcount " + std::to_string(r) + " past the line (Wcount " +
                    std::to_string(w) + ")");
  };
  auto expect = [&](const char* what, auto got, auto want) {
    if (got != want)
      fail(std::string(what) + " is " + std::to_string(got) + ", expected " + std::to_string(want));
  };
  auto expect_bytes = [&](const char* what, const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    if (got != want) fail(std::string(what) + " [" + hex_bytes(got) + "], expected [" + hex_bytes(want) + "]");
  };

  std::uint32_t r1 = 0;  // the caller's stack pointer: depths count from there
  const std::uint32_t r1_at_snapshot = m.gpr(1);
  auto call = [&](const char* fn, std::initializer_list<std::uint32_t> args) {
    m.set_gpr(1, r1_at_snapshot);  // every call of a sequence from the same frame
    guard_.arm(true);
    CallResult r = m.call(fn, args, kCallBudget);
    guard_.arm(false);
    check_call(r, fn, out);
    r1 = std::max(r1, m.gpr(1));
    return r;
  };

  switch (c.kind) {
    case CaseKind::EditLine:
    case CaseKind::SilentLine: {
      m.write8(g_.echo, c.echo);
      const auto before = read_inbuf();
      m.queue_rx(1, c.rx);
      const CallResult r = call("serial::GetString", {});
      if (!r.returned()) break;
      const LineResult want = get_string(before, c.echo, c.rx);
      expect("GetString result", r.r3 & 0xFF, 0u);
      expect("Wcount", unsigned(m.read16(g_.wcount)), want.wcount);
      expect("Rcount", unsigned(m.read16(g_.rcount)), 0u);
      expect_bytes("inbuf", read_inbuf(), want.buf);
      expect_bytes("echo on SCI1", sent(1), want.echoed);
      expect("bytes left unread", rx_left(), c.rx.size() - want.consumed);
      invariants("GetString");
      break;
    }
    case CaseKind::Getn: {
      m.write16(g_.rcount, c.rcount);
      auto want = read_inbuf();
      m.queue_rx(1, c.rx);
      const CallResult r = call("serial::getn", {c.num});
      if (!r.returned()) break;
      const unsigned n = std::min(c.num, kLineMax);
      std::copy(c.rx.begin(), c.rx.begin() + n, want.begin());
      want[n] = 0;
      expect("getn result", r.r3, n);
      expect("Wcount", unsigned(m.read16(g_.wcount)), n);
      expect("Rcount", unsigned(m.read16(g_.rcount)), unsigned(c.rcount));
      expect_bytes("inbuf", read_inbuf(), want);
      expect_bytes("output on SCI1", sent(1), {});
      expect("bytes left unread", rx_left(), c.rx.size() - n);
      invariants("getn");
      break;
    }
    case CaseKind::GetAddr: {
      m.write_memory(g_.inbuf, c.line);
      m.write16(g_.wcount, c.wcount);
      m.write16(g_.rcount, c.rcount);
      m.write32(g_.addr, c.addr);
      unsigned rcount = c.rcount;
      std::uint32_t addr = c.addr;
      for (unsigned step = 0; step <= kInbuf && out.ok(); ++step) {
        const AddrResult want = get_addr(c.line, rcount, addr);
        const unsigned want_result = want.result;
        rcount = want.rcount;
        addr = want.addr;
        const CallResult r = call("serial::GetAddr", {});
        if (!r.returned()) break;
        expect("GetAddr result", r.r3 & 0xFF, want_result);
        expect("Rcount", unsigned(m.read16(g_.rcount)), rcount);
        if (m.read32(g_.addr) != addr) fail("Addr is " + hex32(m.read32(g_.addr)) + ", expected " + hex32(addr));
        invariants("GetAddr");
        if (want_result == 1) {
          if (rcount >= c.wcount) break;
          m.write16(g_.rcount, static_cast<std::uint16_t>(++rcount));  // the caller steps over a separator
        }
      }
      expect_bytes("inbuf", read_inbuf(), c.line);
      expect("Wcount", unsigned(m.read16(g_.wcount)), unsigned(c.wcount));
      break;
    }
    case CaseKind::Numbers: {
      m.write_memory(g_.inbuf, c.line);
      m.write16(g_.wcount, 0);
      auto buf = c.line;
      std::vector<std::uint8_t> want_tx;
      for (const auto& op : c.ops) {
        const std::uint32_t at = g_.inbuf + op.offset;
        auto text_into = [&](const std::string& text) {
          std::copy(text.begin(), text.end(), buf.begin() + op.offset);
          buf[op.offset + text.size()] = 0;
        };
        switch (op.op) {
          case NumberOp::Op::Puth: {
            call("serial::puth", {op.value, static_cast<std::uint32_t>(op.arg)});
            const std::string t = padded_hex(op.value, op.arg);
            want_tx.insert(want_tx.end(), t.begin(), t.end());
            break;
          }
          case NumberOp::Op::Puti: {
            call("serial::puti", {op.value});
            const std::string t = decimal(op.value);
            want_tx.insert(want_tx.end(), t.begin(), t.end());
            break;
          }
          case NumberOp::Op::Itoa: call("serial::itoa", {op.value, at}); text_into(decimal(op.value)); break;
          case NumberOp::Op::Htoa: call("serial::htoa", {op.value, at}); text_into(hexadecimal(op.value)); break;
          case NumberOp::Op::StrHexNum: {
            const CallResult r = call("serial::StrHexNum", {at, static_cast<std::uint32_t>(op.arg) & 0xFF});
            const std::uint32_t want = str_hex_num(buf, op.offset, static_cast<std::uint8_t>(op.arg));
            if (r.returned() && r.r3 != want)
              fail("StrHexNum(inbuf+" + std::to_string(op.offset) + ", " + std::to_string(op.arg & 0xFF) + ") is " +
                   hex32(r.r3) + ", expected " + hex32(want));
            break;
          }
        }
        if (!out.ok()) break;
      }
      if (!out.ok()) break;
      expect_bytes("output on SCI1", sent(1), want_tx);
      expect_bytes("inbuf", read_inbuf(), buf);
      invariants("number output");
      break;
    }
    case CaseKind::Greeting: {
      const Picos frame = frame_time(m);
      m.queue_rx(1, c.rx);
      guard_.arm(true);
      const StopInfo stop =
          m.run(RunLimits{m.now() + frame * (static_cast<Picos>(c.rx.size()) * 16 + 4), {}});
      guard_.arm(false);
      if (stop.reason != StopReason::Quit && stop.reason != StopReason::TimeLimit) {
        fail("greeting loop stopped: " + stop_text(stop));
        break;
      }
      std::vector<std::uint8_t> want;
      for (std::size_t i = 0; i < c.rx.size(); ++i) want.insert(want.end(), greeting_bytes().begin(), greeting_bytes().end());
      expect_bytes("SCI1", sent(1), want);
      expect_bytes("SCI2", sent(2), {});
      expect("bytes left unread", rx_left(), std::size_t{0});
      expect("SByte", unsigned(m.read8(g_.sbyte)), unsigned(c.rx.back()));
      expect("ioport", unsigned(m.read16(g_.ioport)), 0u);
      r1 = guard_.stack_end() - main_depth_;
      break;
    }
  }
  if (auto s = guard_.stray()) {
    out.violations.insert(out.violations.begin(), guard_.describe(*s) +
                                                      (guard_.strays() > 1 ? " (and " + std::to_string(guard_.strays() - 1) + " more)" : ""));
  }
  if (guard_.stack_low() < r1) out.stack_bytes = r1 - guard_.stack_low();
  return out;
}

unsigned ConsoleRig::depth_of(const std::string& function, std::initializer_list<std::uint32_t> args,
                              const std::vector<std::uint8_t>& rx,
                              const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& pokes) {
  Machine& m = machine_;
  m.restore(*snapshot_);
  for (const auto& [at, bytes] : pokes) m.write_memory(at, bytes);
  m.queue_rx(1, rx);
  guard_.clear();
  const CallResult r = m.call(function, args, kCallBudget);
  if (!r.returned()) throw std::runtime_error(function + " did not return: " + stop_text(r.stop));
  const std::uint32_t r1 = m.gpr(1);
  return guard_.stack_low() < r1 ? r1 - guard_.stack_low() : 0;
}

// ---- the campaign ---------------------------------------------------------------

CampaignResult run_console_campaign(const std::string& image_path, std::uint64_t count, unsigned threads,
                                    std::uint64_t seed, const std::filesystem::path& reproducer_dir,
                                    std::size_t max_reproducers) {
  auto image = std::make_shared<const Image>(Image::load(image_path));
  CampaignResult result;
  std::mutex lock;
  std::atomic<std::uint64_t> next{0};
  std::vector<std::string> setup_errors;
  const auto start = std::chrono::steady_clock::now();
  if (!reproducer_dir.empty()) std::filesystem::create_directories(reproducer_dir);

  auto worker = [&] {
    std::unique_ptr<ConsoleRig> rig;
    try {
      rig = std::make_unique<ConsoleRig>(image);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(lock);
      setup_errors.push_back(e.what());
      return;
    }
    for (std::uint64_t i; (i = next.fetch_add(1)) < count;) {
      const ConsoleCase c = make_case(i, seed);
      CaseOutcome o;
      try {
        o = rig->run(c);
      } catch (const std::exception& e) {
        o.violations.push_back(std::string("emulator error: ") + e.what());
      }
      std::lock_guard<std::mutex> g(lock);
      ++result.cases;
      ++result.per_kind[kind_name(c.kind)];
      auto& deepest = result.stack_per_kind[kind_name(c.kind)];
      deepest = std::max(deepest, o.stack_bytes);
      if (o.ok()) continue;
      ++result.violations;
      if (result.first_violations.size() < 20)
        result.first_violations.push_back("case " + std::to_string(i) + " (" + kind_name(c.kind) + "): " + o.violations.front());
      if (!reproducer_dir.empty() && result.reproducers.size() < max_reproducers) {
        auto path = reproducer_dir / ("console-" + std::to_string(i) + ".txt");
        std::ofstream f(path);
        f << "# replay: mpc555-bench --replay " << path.string() << " " << image_path << "\n";
        for (const auto& v : o.violations) f << "# violation: " << v << "\n";
        f << serialize(c);
        result.reproducers.push_back(path);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (!setup_errors.empty()) throw std::runtime_error(setup_errors.front());
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace mpc555::bench
