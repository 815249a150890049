#pragma once
// A debugger's end of the GDB remote serial protocol, to drive a stub on a
// serial line byte for byte: well-formed packets, raw bytes (noise, cut
// packets, bad checksums), and the acks and packets that come back. The
// framing is the emulator's own codec. Every wait is bounded (a bound
// against hangs, never a speed check): on the machine's SCI2 in frame
// times of virtual time, on a pseudo-terminal in real time.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cpu/machine.hpp"
#include "gdb/packet.hpp"
#include "util/fd.hpp"

namespace mpc555::support {

class RemoteLink {
 public:
  virtual ~RemoteLink() = default;
  RemoteLink() = default;
  RemoteLink(const RemoteLink&) = delete;
  RemoteLink& operator=(const RemoteLink&) = delete;

  void send_raw(std::string_view bytes) { put(bytes); }
  void send(std::string_view payload) { put(gdb::encode(payload)); }

  // The next ack ("+", "-") or packet ("$payload"), or what ended the
  // wait: "<timeout>", "<eof>", "<stopped: ...>". An interrupt byte or a
  // bad checksum from the stub is "<bad>".
  std::string next();
  // Sends a packet, expects its ack and returns the reply's payload, acked
  // as gdb does; "<no ack: ...>" or "<not a packet: ...>" otherwise.
  std::string request(std::string_view payload);
  // As request(), but sent again after a '-' (up to three times), as gdb
  // does when the stub asks for it.
  std::string ask(std::string_view payload);
  // The next packet's payload, acked, the acks before it skipped (a stop
  // reply after "c"), or what ended the wait as next() says.
  std::string packet();
  // What the stub sends until it has been quiet for a whole wait: empty
  // when it says nothing to what was sent.
  std::string silence();

 protected:
  virtual void put(std::string_view bytes) = 0;
  // Bytes that came within one wait; empty with `ended` set when the line
  // can carry no more (its text says why).
  virtual std::string take(std::string& ended) = 0;

 private:
  gdb::Decoder decoder_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// The machine's SCI2 line: what is sent goes onto RXD back to back at the
// line rate; the machine runs in slices of `slice` frames while the link
// waits, at most `patience` frames for a byte. SCI1 is left alone (its
// output stays for whoever reads that line).
class MachineLink : public RemoteLink {
 public:
  explicit MachineLink(Machine& machine, std::uint64_t patience = 2000, std::uint64_t slice = 2)
      : m_(machine), patience_(patience), slice_(slice) {}
  Picos frame_time() const;  // at SCI2's divisor now, which the firmware must have set
  // Virtual time when the last byte taken had come (its stop bit out),
  // within a slice.
  Picos last_byte_at() const { return last_byte_at_; }

 protected:
  void put(std::string_view bytes) override;
  std::string take(std::string& ended) override;

 private:
  Machine& m_;
  std::uint64_t patience_;
  std::uint64_t slice_;
  Picos last_byte_at_ = 0;
};

// A pseudo-terminal's path opened as gdb opens a serial line (raw, 8 data
// bits, no flow control); waits of `patience` real time for a byte.
class PtyLink : public RemoteLink {
 public:
  explicit PtyLink(const std::string& path, std::chrono::milliseconds patience = std::chrono::seconds(10));
  bool is_open() const { return static_cast<bool>(fd_); }

 protected:
  void put(std::string_view bytes) override;
  std::string take(std::string& ended) override;

 private:
  UniqueFd fd_;
  std::chrono::milliseconds patience_;
};

}  // namespace mpc555::support
