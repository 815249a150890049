#include "session.hpp"

#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace montest {

std::shared_ptr<const mpc555::Image> image(const std::string& file) {
  static std::map<std::string, std::shared_ptr<const mpc555::Image>> cache;
  auto& img = cache[file];
  if (!img) img = std::make_shared<const mpc555::Image>(mpc555::Image::load(std::string(MPC555_IMAGE_DIR) + "/" + file));
  return img;
}

Session::Session(const std::string& file, MachineConfig config)
    : terminal_(std::make_unique<Machine>(image(file), config)) {
  m().reset();
  banner_ = read_until("> ", 200);
  ready_ = m().snapshot();
}

std::string Session::read_until(std::string_view marker, std::uint64_t frames) {
  mpc555::support::Terminal::Output out = terminal_.read_until(marker, frames);
  if (!out.ok()) ADD_FAILURE() << "monitor " << out.failure;
  return std::move(out.text);
}

std::string Session::run_for(std::uint64_t frames) {
  // One run: long stretches of input go by without a look between slices.
  mpc555::RunLimits limits;
  limits.max_time = m().now() + frames * frame_time();
  const mpc555::StopInfo stop = m().run(limits);
  if (stop.reason != mpc555::StopReason::TimeLimit) ADD_FAILURE() << "monitor stopped: " << stop.message;
  const std::vector<std::uint8_t> tx = m().take_tx(1);
  return std::string(tx.begin(), tx.end());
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
