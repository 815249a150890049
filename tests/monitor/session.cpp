#include "session.hpp"

#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "models/sci.hpp"

namespace montest {

std::shared_ptr<const mpc555::Image> image(const std::string& file) {
  static std::map<std::string, std::shared_ptr<const mpc555::Image>> cache;
  auto& img = cache[file];
  if (!img) img = std::make_shared<const mpc555::Image>(mpc555::Image::load(std::string(MPC555_IMAGE_DIR) + "/" + file));
  return img;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Session::Session(const std::string& file, MachineConfig config)
    : machine_(std::make_unique<Machine>(image(file), config)) {
  machine_->reset();
  banner_ = read_until("> ", 200);
  ready_ = machine_->snapshot();
}

// The monitor runs SCI1 at divisor 65, as the console module sets it up.
Picos Session::frame_time() const { return mpc555::Sci::frame_time_at(65, machine_->system_hz()); }

void Session::send(std::string_view bytes, bool paced) {
  machine_->set_rx_paced(1, paced);
  machine_->queue_rx(1, Bytes(bytes.begin(), bytes.end()));
}

std::string Session::read_until(std::string_view marker, std::uint64_t frames) {
  std::string out;
  const Picos deadline = machine_->now() + frames * frame_time();
  // Slices of a few frames: the output is looked at between them, and an
  // idle wait skips to the slice's end.
  while (machine_->now() < deadline) {
    mpc555::RunLimits limits;
    limits.max_time = std::min(deadline, machine_->now() + 8 * frame_time());
    limits.max_instructions = 50'000'000;
    const auto stop = machine_->run(limits);
    const Bytes tx = machine_->take_tx(1);
    out.append(tx.begin(), tx.end());
    if (stop.reason != mpc555::StopReason::TimeLimit) {
      ADD_FAILURE() << "monitor stopped: " << stop.message << "\noutput: " << out;
      return out;
    }
    if (out.ends_with(marker) && machine_->rx_queued(1) == 0) return out;
  }
  ADD_FAILURE() << "no \"" << marker << "\" within " << frames << " frames; output: " << out;
  return out;
}

std::string Session::reply(const std::string& line) {
  send(line + "\r");
  std::string out = read_until("\r\n> ");
  const std::string echo = line + "\r\n";
  EXPECT_TRUE(out.starts_with(echo)) << "echo of " << line << ": " << out;
  if (out.starts_with(echo)) out.erase(0, echo.size());
  out.erase(out.size() - 2);  // the prompt; its line end belongs to the reply
  return unix_lines(out);
}

std::string unix_lines(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::uint32_t host_crc32(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

}  // namespace montest
