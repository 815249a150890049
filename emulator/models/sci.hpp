#pragma once
// One SCI channel of the QSMCM, polled use, 8N1 frames.
//
//   offset  SCI1 addr  SCI2 addr  name    width  reset   access
//   +0      0x305008   0x305020   SCCxR0  16     0x0000  r/w
//   +2      0x30500A   0x305022   SCCxR1  16     0x0000  r/w
//   +4      0x30500C   0x305024   SCxSR   16     0x0180  read (writes ignored)
//   +6      0x30500E   0x305026   SCxDR   16     -       read: received byte; write: byte to send
//
//   SCCxR0: OTHR 0x8000  LINKBD 0x4000  SCxBR 0x1FFF (bit rate = clock / (32 x SCxBR), 0 = off)
//   SCCxR1: LOOPS 0x4000 WOMS 0x2000 ILT 0x1000 PT 0x0800 PE 0x0400 M 0x0200 WAKE 0x0100
//           TIE 0x0080 TCIE 0x0040 RIE 0x0020 ILIE 0x0010 TE 0x0008 RE 0x0004 RWU 0x0002 SBK 0x0001
//   SCxSR:  TDRE 0x0100 TC 0x0080 RDRF 0x0040 RAF 0x0020 IDLE 0x0010 OR 0x0008 NF 0x0004 FE 0x0002 PF 0x0001
//
// Modeled: the double-buffered transmitter (SCxDR -> shifter), the receiver
// with its data register, TDRE, TC, RDRF, RAF and OR with the chip's
// clear-on-sequence rules, bit timing from the system clock and the TE/RE
// gates. Frames are always 10 bit times (start, 8 data, stop): M, PE, LOOPS,
// SBK and wake-up are recorded but have no effect, and IDLE, NF, FE and PF
// stay clear. The transmitter sends no idle preamble when TE is set.
//
// Interrupts: the channel requests while TIE.TDRE, TCIE.TC, RIE.(RDRF|OR)
// or ILIE.IDLE holds (the last never, as IDLE stays clear), worked out from
// the flags above, so that the driver's clearing sequences drop it.
//
// The line side: bytes queued from outside (a terminal) start their frames
// in order, back to back, once the receiver is enabled with a running baud
// clock; they wait in the queue, not lost, while it is not. Sent bytes
// collect until taken.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bus/peripheral.hpp"
#include "models/clock.hpp"

namespace mpc555 {

// One frame on a TXD or RXD line, reported when its start bit begins. A
// channel reports its frames in time order; frames of different channels
// come as each channel catches up, so a writer merging lines sorts by start.
struct SciFrame {
  enum class Line : std::uint8_t { Tx, Rx };
  unsigned channel;  // 1 or 2
  Line line;
  Picos start;       // leading edge of the start bit
  Picos bit_time;
  std::uint8_t byte;

  static constexpr unsigned kBits = 10;
  Picos end() const { return start + kBits * bit_time; }
  // Line level during bit n: 0 the start bit (low), 1-8 the data bits LSB
  // first, 9 the stop bit (high).
  bool level(unsigned n) const { return n == 0 ? false : n >= 9 ? true : ((byte >> (n - 1)) & 1) != 0; }
};

class Sci final : public Peripheral {
 public:
  static constexpr std::uint32_t kSci1Base = 0x305008;
  static constexpr std::uint32_t kSci2Base = 0x305020;
  static constexpr std::uint32_t kSize = 8;  // four 16-bit registers

  enum Offset : std::uint32_t { kSccr0 = 0, kSccr1 = 2, kSr = 4, kDr = 6 };

  // The bits the model acts on; the others (table above) are stored as written.
  static constexpr std::uint16_t kBrMask = 0x1FFF;  // SCCxR0 SCxBR
  static constexpr std::uint16_t kTie = 0x0080;     // SCCxR1
  static constexpr std::uint16_t kTcie = 0x0040;
  static constexpr std::uint16_t kRie = 0x0020;
  static constexpr std::uint16_t kIlie = 0x0010;
  static constexpr std::uint16_t kTe = 0x0008;
  static constexpr std::uint16_t kRe = 0x0004;
  static constexpr std::uint16_t kTdre = 0x0100;    // SCxSR
  static constexpr std::uint16_t kTc = 0x0080;
  static constexpr std::uint16_t kRdrf = 0x0040;
  static constexpr std::uint16_t kRaf = 0x0020;
  static constexpr std::uint16_t kIdle = 0x0010;
  static constexpr std::uint16_t kOr = 0x0008;

  struct Shifter {
    bool busy;
    std::uint8_t byte;
    Picos start;
    Picos bit_time;
    Picos end() const { return start + SciFrame::kBits * bit_time; }
  };
  struct State {
    std::uint16_t sccr0;
    std::uint16_t sccr1;
    bool tdre, tc, rdrf, overrun;
    // First half of each clearing pair: the TDRE, TC, RDRF and OR bits a
    // status read saw set.
    std::uint16_t seen;
    bool tdr_full;  // SCxDR holds a byte for the shifter
    std::uint8_t tdr;
    Shifter tx;
    std::uint8_t rdr;
    Shifter rx;
    Picos rx_free_at;  // the next received frame starts no earlier
    bool rx_taken;     // SCxDR read since the last frame arrived (paced input)
  };
  // A snapshot copies the chip and nothing of the line.
  static_assert(std::is_trivially_copyable_v<State>);

  using FrameHandler = std::function<void(const SciFrame&)>;
  using NoticeHandler = std::function<void(Picos, std::string_view)>;
  using RequestHandler = std::function<void()>;

  // `clock` must outlive the channel. `channel` is 1 or 2 and picks the
  // register names; `base` is the address of SCCxR0.
  Sci(unsigned channel, std::uint32_t base, const Clock& clock);

  void reset() override;
  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) override;
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) override;
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const override;
  std::string_view reg_name(std::uint32_t addr) const override;
  void advance(Picos now) override {
    if (now >= quiet_until()) catch_up(now);
  }
  Picos next_event() const override { return compute_next(); }

  unsigned channel() const { return channel_; }
  std::uint32_t base() const { return base_; }
  std::uint16_t status() const;
  // The channel's interrupt request, from the flags and SCCxR1.
  bool interrupt_request() const {
    const std::uint16_t sr = status();
    const std::uint16_t cr = s_.sccr1;
    return ((cr & kTie) && (sr & kTdre)) || ((cr & kTcie) && (sr & kTc)) ||
           ((cr & kRie) && (sr & (kRdrf | kOr))) || ((cr & kIlie) && (sr & kIdle));
  }
  // Some enable is set: a line event may raise the request.
  bool interrupts_enabled() const { return (s_.sccr1 & (kTie | kTcie | kRie | kIlie)) != 0; }
  // Bit time at the current divisor and clock; kNever while SCxBR = 0.
  Picos bit_time() const;
  // A bit lasts 32 x SCxBR system clocks; a frame SciFrame::kBits bits.
  static Picos bit_time_at(std::uint16_t divisor, std::uint64_t system_hz);
  static Picos frame_time_at(std::uint16_t divisor, std::uint64_t system_hz) {
    return SciFrame::kBits * bit_time_at(divisor, system_hz);
  }

  // Back doors for the console and tests.
  void queue_rx(std::span<const std::uint8_t> bytes, Picos now);
  std::size_t rx_queued() const { return line_.rx_queue.size(); }
  std::vector<std::uint8_t> take_tx();  // bytes whose stop bit has gone out
  bool tx_idle() const { return !s_.tx.busy && !s_.tdr_full; }
  // Paced input: a queued byte starts its frame only once the data register
  // has been read after the previous one arrived, so nothing overruns.
  void set_rx_paced(bool paced) {
    paced_ = paced;
    retime();
  }
  bool rx_paced() const { return paced_; }

  void set_frame_handler(FrameHandler handler) { on_frame_ = std::move(handler); }
  // Anomalies worth a trace line: data write without status read, overrun,
  // receiver disabled in the middle of a frame.
  void set_notice_handler(NoticeHandler handler) { notice_ = std::move(handler); }
  // Called whenever interrupt_request() changes: after the access, or the
  // catch-up past the line event, that changes it.
  void set_request_handler(RequestHandler handler) { on_request_ = std::move(handler); }

  // Chip state only. A restore takes the chip back to the saved moment and
  // empties the line: input still queued and output not yet taken belong
  // to the run it undoes (a frame the chip was shifting comes back with
  // it). Input for the restored run is queued after the restore.
  const State& state() const { return s_; }
  void restore(const State& state) {
    s_ = state;
    line_.rx_queue.clear();
    line_.tx_out.clear();
    retime();
  }

 private:
  bool baud_running() const { return (s_.sccr0 & kBrMask) != 0; }
  Picos rx_start_time() const;
  // Earliest of the line events the state holds: a frame that ends, a
  // queued byte that may start. Kept (as quiet_until()) after every change
  // of the state, so that advance() to a time before it is one compare.
  Picos compute_next() const;
  // Every change of the state ends in one of these two.
  void retime() {
    set_quiet_until(compute_next());
    update_request();
  }
  void settle_at(Picos next) {
    set_quiet_until(next);
    update_request();
  }
  void update_request() {
    if (bool r = interrupt_request(); r != request_) {
      request_ = r;
      if (on_request_) on_request_();
    }
  }
  void catch_up(Picos now);
  std::uint16_t value_of(std::uint32_t offset) const;  // what a read gives
  // Every read but that one of SCxSR: line events, faults and effects.
  [[gnu::noinline]] Access read_other(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now);
  // First half of the clearing pairs: a status read that gave `sr`.
  void note_status_read(std::uint16_t sr) { s_.seen |= sr & (kTdre | kTc | kRdrf | kOr); }
  // The register at `addr` and whether it takes an access of `width`:
  // the one check of peek, read and write.
  Access check(std::uint32_t addr, unsigned width) const {
    const std::uint32_t offset = addr - base_;
    if (offset >= kSize) return Access::BusError;
    if (width != 2 || (offset & 1) != 0) return Access::WidthFault;
    return Access::Ok;
  }
  void start_tx(Picos t);
  void finish_tx(Picos t);
  void start_rx(Picos t);
  void finish_rx(Picos t);
  void write_data(std::uint8_t byte, Picos now);
  void write_control1(std::uint16_t value, Picos now);
  void report(SciFrame::Line line, const Shifter& frame) const;
  void notice(Picos now, std::string_view text) const;

  unsigned channel_;
  std::uint32_t base_;
  const Clock* clock_;
  std::array<std::string_view, 4> names_;
  bool paced_ = false;
  State s_{};
  // The outside world's side of the pins.
  struct RxByte {
    std::uint8_t byte;
    Picos at;  // queued at; its frame starts no earlier
  };
  struct Line {
    std::deque<RxByte> rx_queue;       // queued, frame not yet started
    std::vector<std::uint8_t> tx_out;  // sent, not yet taken
  } line_;
  bool request_ = false;  // interrupt_request() when last told
  FrameHandler on_frame_;
  NoticeHandler notice_;
  RequestHandler on_request_;
};

}  // namespace mpc555
