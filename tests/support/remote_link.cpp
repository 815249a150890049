#include "remote_link.hpp"

#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <vector>

#include "models/board.hpp"
#include "models/sci.hpp"

namespace mpc555::support {

std::string RemoteLink::next() {
  for (;;) {
    while (pos_ < buffer_.size()) {
      if (auto e = decoder_.push(buffer_[pos_++])) {
        switch (e->kind) {
          case gdb::Event::Kind::Ack: return "+";
          case gdb::Event::Kind::Nak: return "-";
          case gdb::Event::Kind::Packet: return "$" + e->payload;
          default: return "<bad>";
        }
      }
    }
    std::string ended;
    buffer_ = take(ended);
    pos_ = 0;
    if (buffer_.empty()) return ended.empty() ? "<timeout>" : "<" + ended + ">";
  }
}

std::string RemoteLink::request(std::string_view payload) {
  send(payload);
  const std::string ack = next();
  if (ack != "+") return "<no ack: " + ack + ">";
  const std::string reply = next();
  if (reply.empty() || reply[0] != '$') return "<not a packet: " + reply + ">";
  put("+");
  return reply.substr(1);
}

std::string RemoteLink::ask(std::string_view payload) {
  std::string ack;
  for (int tries = 0; tries < 3 && ack != "+"; ++tries) {
    send(payload);
    ack = next();
  }
  if (ack != "+") return "<no ack: " + ack + ">";
  const std::string reply = next();
  if (reply.empty() || reply[0] != '$') return "<not a packet: " + reply + ">";
  put("+");
  return reply.substr(1);
}

std::string RemoteLink::packet() {
  for (;;) {
    const std::string r = next();
    if (r == "+" || r == "-") continue;
    if (r.empty() || r[0] != '$') return r;
    put("+");
    return r.substr(1);
  }
}

std::string RemoteLink::silence() {
  std::string came = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  decoder_ = gdb::Decoder{};
  for (std::string ended;;) {
    const std::string more = take(ended);
    if (more.empty()) return came;
    came += more;
  }
}

Picos MachineLink::frame_time() const { return SciFrame::kBits * m_.board().sci(2).bit_time(); }

void MachineLink::put(std::string_view bytes) {
  m_.set_rx_paced(2, false);
  m_.queue_rx(2, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string MachineLink::take(std::string& ended) {
  if (m_.board().sci(2).bit_time() == kNever) {
    ended = "SCI2 has no bit rate set";
    return {};
  }
  const Picos frame = frame_time();
  const Picos deadline = m_.now() + patience_ * frame;
  while (m_.now() < deadline) {
    RunLimits limits;
    limits.max_time = std::min(deadline, m_.now() + slice_ * frame);
    limits.max_instructions = 50'000'000;
    const StopInfo stop = m_.run(limits);
    const std::vector<std::uint8_t> tx = m_.take_tx(2);
    if (!tx.empty()) last_byte_at_ = m_.now();
    if (stop.reason != StopReason::TimeLimit) {
      ended = "stopped: " + stop.message;
      return std::string(tx.begin(), tx.end());
    }
    if (!tx.empty()) return std::string(tx.begin(), tx.end());
  }
  return {};
}

PtyLink::PtyLink(const std::string& path, std::chrono::milliseconds patience)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)), patience_(patience) {
  termios t{};
  if (!fd_ || ::tcgetattr(fd_.get(), &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF);
  t.c_cflag = (t.c_cflag & ~(CRTSCTS | PARENB | CSTOPB)) | CLOCAL | CREAD;
  ::tcsetattr(fd_.get(), TCSANOW, &t);
}

void PtyLink::put(std::string_view bytes) {
  std::size_t done = 0;
  while (fd_ && done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // the next read says the line has ended
    done += static_cast<std::size_t>(n);
  }
}

std::string PtyLink::take(std::string& ended) {
  if (!fd_) {
    ended = "eof";
    return {};
  }
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(patience_.count())) <= 0) return {};
  char buf[4096];
  const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
  if (n <= 0) {
    ended = "eof";
    return {};
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace mpc555::support
