#include "harness.hpp"

#include <iomanip>
#include <map>
#include <ostream>

#include "models/sci.hpp"

namespace fwtest {

std::shared_ptr<const mpc555::Image> load_image(const std::string& file) {
  static std::map<std::string, std::shared_ptr<const mpc555::Image>> cache;
  auto& image = cache[file];
  if (!image) {
    image = std::make_shared<const mpc555::Image>(mpc555::Image::load(std::string(MPC555_IMAGE_DIR) + "/" + file));
  }
  return image;
}

std::unique_ptr<Machine> make_machine(const std::string& file, MachineConfig config) {
  auto m = std::make_unique<Machine>(load_image(file), config);
  m->reset();
  return m;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << (a.write ? "W " : "R ") << (a.name.empty() ? "?" : a.name) << " 0x" << std::hex << a.addr << "/"
            << std::dec << a.width << " = 0x" << std::hex << a.value << std::dec;
}

Recorder::Recorder(Machine& machine) : machine_(machine) {
  machine_.bus().add_observer(*this);
  machine_.set_ram_write_hook([this](std::uint32_t pc, std::uint32_t addr, unsigned size) {
    ram.push_back({pc, addr, size, bus.size()});
  });
}

Recorder::~Recorder() {
  machine_.bus().remove_observer(*this);
  machine_.set_ram_write_hook(nullptr);
}

void Recorder::on_access(const mpc555::BusEvent& e) {
  bus.push_back({e.write, e.addr, e.width, e.value, std::string(e.name)});
}

std::string Recorder::waits(unsigned channel) const {
  std::string s;
  for (const auto& a : bus) {
    if (a.addr == kSwsr && a.write) {
      s += a.value == 0x556C ? 'a' : a.value == 0xAA39 ? 'b' : '?';
    } else if (a.addr == kSci[channel] + kSr && !a.write) {
      s += 'S';
    } else if (a.addr == kSci[channel] + kDr) {
      s += a.write ? 'W' : 'R';
    }
  }
  return s;
}

Bytes Recorder::sent(unsigned channel) const {
  Bytes out;
  for (const auto& a : bus) {
    if (a.write && a.addr == kSci[channel] + kDr) {
      EXPECT_EQ(a.width, 2u);
      EXPECT_LE(a.value, 0xFFu) << "upper byte of the data register written";
      out.push_back(static_cast<std::uint8_t>(a.value));
    }
  }
  return out;
}

std::vector<Access> Recorder::on_channel(unsigned channel) const {
  std::vector<Access> out;
  for (const auto& a : bus) {
    if (a.addr >= kSci[channel] && a.addr < kSci[channel] + 8) {
      out.push_back(a);
    }
  }
  return out;
}

void run_to(Machine& m, const std::string& function, std::uint64_t budget) {
  const std::uint32_t target = m.addr_of(function);
  if (m.pc() == target) {
    m.step();
  }
  mpc555::RunLimits limits;
  limits.max_instructions = budget;
  const auto stop = m.run_until(target, limits);
  ASSERT_EQ(stop.reason, mpc555::StopReason::Breakpoint) << "running to " << function << ": " << stop.message;
  ASSERT_EQ(m.pc(), target);
}


void let_frames_pass(Machine& m, unsigned frames) {
  mpc555::RunLimits limits;
  limits.max_time = m.now() + frames * frame_time(m);
  limits.max_instructions = 200'000'000;
  const auto stop = m.run(limits);
  ASSERT_EQ(stop.reason, mpc555::StopReason::TimeLimit) << stop.message;
}

std::uint32_t call(Machine& m, const std::string& function, std::initializer_list<std::uint32_t> args) {
  const auto result = m.call(function, args, 5'000'000);
  EXPECT_TRUE(result.returned()) << function << ": " << result.stop.message;
  return result.r3;
}

void pass_time_in_calls(Machine& m, Picos duration) {
  const Picos until = m.now() + duration;
  for (int i = 0; i < 100'000 && m.now() < until; ++i) {
    call(m, "delay");
  }
  EXPECT_GE(m.now(), until);
}

std::uint32_t scratch(const Machine& m, std::uint32_t offset) {
  return m.addr_of("__HEAP_START") + 0x100 + offset;
}

void put_string(Machine& m, std::uint32_t addr, const Bytes& text) {
  Bytes with_end = text;
  with_end.push_back(0);
  ASSERT_TRUE(m.write_memory(addr, with_end));
}

Bytes read_bytes(const Machine& m, std::uint32_t addr, std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(m.read_memory(addr, out));
  return out;
}

const Bytes& greeting_on_wire() {
  static const Bytes greeting = {0x0D, 0x0A, 0x20, 'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'};
  return greeting;
}

}  // namespace fwtest
