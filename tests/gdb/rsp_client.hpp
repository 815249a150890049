#pragma once
// A bare GDB remote-protocol client for tests: connects to the stub on the
// loopback, sends packets and reads acks and packets back, every wait
// bounded (a bound against hangs, never a speed check).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "gdb/packet.hpp"

namespace mpc555::gdb {

class RspClient {
 public:
  explicit RspClient(std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(host);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;  // acks and requests go out at once, as GDB sends them
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RspClient() { close(); }
  RspClient(const RspClient&) = delete;
  RspClient& operator=(const RspClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(std::string_view payload) { send_raw(encode(payload)); }
  bool try_send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next ack ("+", "-") or packet ("$payload"); "<eof>" or "<timeout>" otherwise.
  std::string next(std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (pos_ < buffer_.size()) {
        if (auto e = decoder_.push(buffer_[pos_++])) {
          switch (e->kind) {
            case Event::Kind::Ack: return "+";
            case Event::Kind::Nak: return "-";
            case Event::Kind::Packet: return "$" + e->payload;
            default: return "<bad>";
          }
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "<eof>";
      buffer_.assign(chunk, static_cast<std::size_t>(n));
      pos_ = 0;
    }
  }

  // Sends a packet, expects the ack, returns the reply payload (acked).
  std::string request(std::string_view payload) {
    send(payload);
    const std::string ack = next();
    if (ack != "+") return "<no ack: " + ack + ">";
    return reply();
  }
  std::string reply() {
    std::string r = next();
    if (r.empty() || r[0] != '$') return "<not a packet: " + r + ">";
    send_raw("+");
    return r.substr(1);
  }
  // The next packet's payload, acked, with the acks before it skipped (a
  // stop reply after "c"); "<eof>" or "<timeout>" otherwise.
  std::string packet(std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string r = next(std::max(left, std::chrono::milliseconds(0)));
      if (r == "+" || r == "-") continue;
      if (r.empty() || r[0] != '$') return r;
      send_raw("+");
      return r.substr(1);
    }
  }

  static constexpr std::chrono::milliseconds kLimit{20'000};

 private:
  int fd_ = -1;
  bool connected_ = false;
  Decoder decoder_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace mpc555::gdb
