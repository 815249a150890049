// The CPU layer: a PowerPC core in Unicorn in front of the chip's memories
// and the bus of register models.
//
// Virtual time. One instruction takes one system clock. A block hook counts
// whole translated blocks; a register access inside a block is placed on
// its own instruction by decoding the block (Unicorn reports the block's pc
// in memory callbacks, but the general registers are current there, so the
// load or store whose effective address matches is the one executing).
// Deadlines (bounds, watchdog expiry) are instruction counts: a block that
// would cross one is stopped before it runs, and a one-shot code hook on the
// exact instruction ends the run there.
//
// Idle loops. A poll loop whose passes repeat with the same register
// accesses, values and CPU state (registers and RAM) is provably idle: the
// machine accounts whole passes in time without running them, up to the
// next model event or bound, and calls the idle handler when nothing is due.
//
// Instructions Unicorn cannot be trusted with (timebase and decrementer
// moves crash it; IMMR and BBCMCR moves are no-ops in it) get a code hook
// on their address that serves them; new translated blocks are scanned for
// them before they run.
#include "cpu/machine.hpp"

#include <fcntl.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "cpu/poll_detector.hpp"
#include "cpu/ppc_decode.hpp"
#include "models/board.hpp"

namespace mpc555 {

namespace {

// Memory map of the chip with the internal register space at ISB 0.
constexpr std::uint32_t kFlashBase = 0x000000;
constexpr std::uint32_t kFlashSize = 0x070000;  // 448 KiB
constexpr std::uint32_t kSramBase = 0x3F9800;   // 26 KiB up to 0x3FFFFF
constexpr std::uint32_t kSramEnd = 0x400000;
// Unicorn maps whole 4 KiB pages, and the SRAM starts in the middle of
// one. The host buffer covers that whole page; the whole pages above it are
// mapped as RAM, the split page as a region whose accesses are served here:
// a bus error in its lower half, the SRAM bytes in its upper half. Code
// cannot run from such a region, so the first fetch from the upper half
// maps the page as RAM, with hooks that fault every access to the lower half.
constexpr std::uint32_t kSramMapBase = 0x3F9000;
constexpr std::uint32_t kSramMapSize = kSramEnd - kSramMapBase;
constexpr std::uint32_t kPageSize = 0x1000;
constexpr std::uint32_t kSramWholePages = kSramMapBase + kPageSize;

// Return address of call(): an unmapped word, so the return faults on
// fetch. Only a call() takes that fetch as its return; in any other run it
// is the bus error it would be on the chip.
constexpr std::uint32_t kCallTrap = 0xFFFFFFFC;
// uc_emu_start's `until`: a pc that never occurs (unaligned).
constexpr std::uint64_t kNoUntil = 0xFFFFFFFF;
constexpr std::uint64_t kNoCount = ~0ULL;
constexpr std::uint32_t kNoPc = 0xFFFFFFFF;
constexpr std::uint32_t kBranchToSelf = 0x48000000;  // b .

// Translations (new or dropped blocks) between two flushes of Unicorn's
// 1 GiB code buffer: a few hundred bytes each, so the buffer holds far
// more. A flush writes the whole buffer, so it is kept for code that is
// dropped again and again (stepping, self-modifying code).
constexpr std::uint64_t kTranslationBudget = 400'000;

// IMMR: ISB (bits 28-30) places the register space, FLEN (bit 20) enables
// the on-chip flash. Bits 0-15 (part and mask numbers) are read-only.
constexpr std::uint32_t kImmrIsbMask = 0x0000000E;
constexpr std::uint32_t kImmrFlen = 0x00000800;
constexpr std::uint32_t kImmrReset = kImmrFlen;
constexpr std::uint32_t kImmrWritable = 0x0000FFFF;

// The timebase and decrementer count at the oscillator divided by 4.
constexpr std::uint64_t kTimebaseDivider = 4;

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

std::string bytes_text(unsigned n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

// The guest is big-endian; these are the only conversions of guest words.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct UcClose {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};
struct UcContextFree {
  void operator()(uc_context* ctx) const { uc_context_free(ctx); }
};
using UcContext = std::unique_ptr<uc_context, UcContextFree>;

// Registers that make up the CPU state an idle proof compares.
constexpr int kStateRegCount = 32 + 32 + 6;
std::array<int, kStateRegCount> state_reg_ids() {
  std::array<int, kStateRegCount> ids{};
  for (int i = 0; i < 32; ++i) ids[i] = UC_PPC_REG_0 + i;
  for (int i = 0; i < 32; ++i) ids[32 + i] = UC_PPC_REG_FPR0 + i;
  ids[64] = UC_PPC_REG_CR;
  ids[65] = UC_PPC_REG_LR;
  ids[66] = UC_PPC_REG_CTR;
  ids[67] = UC_PPC_REG_XER;
  ids[68] = UC_PPC_REG_MSR;
  ids[69] = UC_PPC_REG_FPSCR;
  return ids;
}

}  // namespace

int StopInfo::exit_code() const {
  switch (reason) {
    case StopReason::BusFault:
    case StopReason::WidthFault: return 3;
    case StopReason::WatchdogTimeout: return 4;
    case StopReason::CpuException: return 5;
    case StopReason::Refused: return 2;
    default: return 0;
  }
}

// The frame call() set up last, and the stack pointer it was made below.
struct CallFrame {
  std::uint32_t base;
  std::uint32_t frame;
};

class Machine::Snapshot {
 public:
  UcContext cpu;
  std::vector<std::uint8_t> sram;
  std::shared_ptr<const std::vector<std::uint8_t>> flash;
  Board::State board;
  std::uint64_t executed;
  Picos time_base;
  std::uint64_t count_base;
  std::uint64_t hz;
  std::uint32_t immr, bbcmcr;
  std::int64_t tb_offset;
  std::uint32_t dec_value;
  std::uint64_t dec_ticks;
  std::uint64_t skipped;
  std::optional<CallFrame> call_frame;
};

struct Machine::Impl {
  // Why the last uc_emu_start returned.
  enum class Halt : std::uint8_t {
    None,
    Deadline,    // a block would cross stop_at; stopped before it ran
    Exact,       // the exact-stop hook reached stop_at
    Rescan,      // a new block holds instructions to serve: hook them first
    SplitCode,   // code to run in the upper half of the split SRAM page
    Instrument,  // a block's accesses were ambiguous: hook its loads and stores
    SelfLoop,    // `b .`: nothing but time can change
    Breakpoint,
    Returned,
    Stop,        // stop_info says why (fault, exception, refusal, quit)
    Interrupted,
    Error,       // a callback threw; rethrown after the run
  };

  struct Located {
    std::uint32_t pc;
    std::uint32_t index;  // instruction index in the block
    bool misaligned;      // a plain access whose address is not a multiple of its size
    std::uint32_t ea = 0;
    unsigned bytes = 0;
  };

  struct MmioRegion {
    Impl* impl;
    std::uint32_t base;
  };

  struct CpuState {
    std::array<std::uint64_t, kStateRegCount> regs{};
    std::vector<std::uint8_t> sram;
    std::uint64_t count = kNoCount;  // instruction count at capture
  };

  Impl(Machine& machine, std::shared_ptr<const Image> img, MachineConfig cfg)
      : self(machine),
        image(std::move(img)),
        config(cfg),
        board(cfg.osc_hz, cfg.sypcr_at_reset),
        flash(std::make_shared<std::vector<std::uint8_t>>(kFlashSize)),
        sram(kSramMapSize) {
    if (!image) throw std::invalid_argument("machine: no image");
    uc_engine* raw = nullptr;
    check(uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &raw), "open");
    uc.reset(raw);
    // A 603e: a classic 32-bit core with FPU and no AltiVec, the nearest
    // Unicorn has to the MPC5xx core; everything runs in real mode.
    check(uc_ctl_set_cpu_model(raw, UC_CPU_PPC32_603E_V4_1), "select CPU model");
    check(uc_reg_read(raw, UC_PPC_REG_MSR, &reset_msr), "read MSR");

    check(uc_mem_map_ptr(raw, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash->data()), "map flash");
    check(uc_mem_map_ptr(raw, kSramWholePages, kSramEnd - kSramWholePages, UC_PROT_ALL,
                         sram.data() + (kSramWholePages - kSramMapBase)),
          "map SRAM");
    check(uc_mmio_map(raw, kSramMapBase, kPageSize, &Impl::split_read_cb, this, &Impl::split_write_cb, this),
          "map the SRAM's first page");
    const auto regions = Board::mmio_regions();
    mmio.reserve(regions.size());
    for (const auto& r : regions) {
      mmio.push_back(std::make_unique<MmioRegion>(MmioRegion{this, r.base}));
      check(uc_mmio_map(raw, r.base, r.size, &Impl::mmio_read_cb, mmio.back().get(), &Impl::mmio_write_cb,
                        mmio.back().get()),
            "map register space");
    }

    uc_hook h;
    check(uc_hook_add(raw, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::block_cb), this, 1, 0), "block hook");
    check(uc_hook_add(raw, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::intr_cb), this, 1, 0), "interrupt hook");
    check(uc_hook_add(raw, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::invalid_cb), this, 1, 0),
          "fault hook");
    check(uc_hook_add(raw, &h, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&Impl::new_block_cb), this, 1, 0),
          "translation hook");

    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("machine: cannot create wake pipe");
    wake_read = fds[0];
    wake_write = fds[1];

    auto notice = [this](Picos t, std::string_view text) {
      if (notice_handler) notice_handler(t, text);
    };
    board.sci(1).set_notice_handler(notice);
    board.sci(2).set_notice_handler(notice);
    board.watchdog().set_notice_handler(notice);

    for (const char* name : {"_SDA_BASE_", "_SDA2_BASE_", "__SP_INIT", "__SP_END"}) {
      if (auto s = image->find(name)) symbols[name] = s->addr;
    }
    if (config.start_pc) {
      start_pc = *config.start_pc;
    } else if (auto table = image->find("gInterruptVectorTable")) {
      start_pc = table->addr + 0x100;  // the system reset slot, as the boot path enters it
    } else {
      start_pc = image->entry();
    }
    power_on();
  }

  ~Impl() {
    uc.reset();  // before the buffers it maps and the state its hooks use
    ::close(wake_read);
    ::close(wake_write);
  }

  // ---- memory ----------------------------------------------------------

  std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t len) {
    if (addr < kFlashSize && len <= kFlashSize - addr) return flash_writable() + addr;
    if (addr >= kSramMapBase && addr < kSramEnd && len <= kSramEnd - addr) return sram.data() + (addr - kSramMapBase);
    return nullptr;
  }
  const std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t len) const {
    if (addr < kFlashSize && len <= kFlashSize - addr) return flash->data() + addr;
    if (addr >= kSramMapBase && addr < kSramEnd && len <= kSramEnd - addr) return sram.data() + (addr - kSramMapBase);
    return nullptr;
  }
  // The flash buffer is shared with snapshots until someone writes it.
  // Unicorn maps the buffer itself, so a write copies the old content aside
  // for the snapshots rather than moving the mapped buffer.
  std::uint8_t* flash_writable() {
    if (flash.use_count() > 1) {
      flash = std::make_shared<std::vector<std::uint8_t>>(*flash);
      remap_flash();
    }
    return flash->data();
  }
  void remap_flash() {
    check(uc_mem_unmap(uc.get(), kFlashBase, kFlashSize), "unmap flash");
    check(uc_mem_map_ptr(uc.get(), kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash->data()), "map flash");
    invalidate(kFlashBase, kFlashSize);
  }
  std::uint32_t word_at(std::uint32_t addr) const {
    const std::uint8_t* p = host_ptr(addr, 4);
    return p ? load_be32(p) : 0;
  }
  // Unicorn never reuses the space of a dropped translation: only a flush
  // of all of them gives its buffer back, and the buffer's own overflow
  // path crashes. So every drop and every new translation is counted, and
  // between runs a flush comes long before the buffer could fill.
  // Unicorn drops a range within the mapping of its first byte only: a
  // range over the split SRAM page and the pages above goes in two.
  void drop_translations(std::uint64_t lo, std::uint64_t hi) {
    if (lo < kSramWholePages && hi > kSramWholePages) {
      drop_translations(lo, kSramWholePages);
      lo = kSramWholePages;
    }
    check(uc_ctl_remove_cache(uc.get(), lo, hi), "flush translations");
    ++translations;
  }
  void flush_if_due() {
    if (translations < kTranslationBudget) return;
    check(uc_ctl_flush_tlb(uc.get()), "flush all translations");
    translations = 0;
    ++translation_flushes;
  }

  // Code that the host changed: Unicorn must translate it again, and it
  // may hold instructions to serve.
  void invalidate(std::uint32_t addr, std::uint32_t len) {
    if (len == 0) return;
    drop_translations(addr, static_cast<std::uint64_t>(addr) + len);
    scan_range(addr, len);
  }
  void invalidate_all() {
    invalidate(kFlashBase, kFlashSize);
    invalidate(kSramMapBase, kSramMapSize);
  }

  void power_on() {
    flash_writable();
    std::vector<std::uint8_t>& f = *flash;
    if (config.fill == MachineConfig::Fill::Random) {
      std::mt19937_64 rng(config.fill_seed);
      for (auto& b : f) b = static_cast<std::uint8_t>(rng());
      for (auto& b : sram) b = static_cast<std::uint8_t>(rng());
    } else {
      std::fill(f.begin(), f.end(), config.fill_byte);
      std::fill(sram.begin(), sram.end(), config.fill_byte);
    }
    for (const Segment& seg : image->segments()) {
      std::uint8_t* dst = host_ptr(seg.addr, static_cast<std::uint32_t>(seg.bytes.size()));
      if (!dst || (seg.addr >= kSramMapBase && seg.addr < kSramBase)) {
        throw std::invalid_argument(image->path() + ": segment at " + hex32(seg.addr) + " lies outside the chip's memory");
      }
      std::copy(seg.bytes.begin(), seg.bytes.end(), dst);
    }
    board.reset(0);
    executed = 0;
    pending = 0;
    time_base = 0;
    count_base = 0;
    hz = board.clock().system_hz();
    skipped = 0;
    call_frame.reset();
    tb_offset = 0;
    dec_value = 0;
    dec_ticks = 0;
    reset_core();
    invalidate_all();
  }

  // Registers as after a reset; the caller places the pc.
  void reset_core() {
    std::uint32_t zero = 0;
    for (int r = UC_PPC_REG_0; r <= UC_PPC_REG_31; ++r) check(uc_reg_write(uc.get(), r, &zero), "reset registers");
    std::uint64_t fzero = 0;
    for (int r = UC_PPC_REG_FPR0; r <= UC_PPC_REG_FPR31; ++r) check(uc_reg_write(uc.get(), r, &fzero), "reset FPRs");
    for (int r : {UC_PPC_REG_LR, UC_PPC_REG_CTR, UC_PPC_REG_XER, UC_PPC_REG_CR}) {
      check(uc_reg_write(uc.get(), r, &zero), "reset registers");
    }
    check(uc_reg_write(uc.get(), UC_PPC_REG_MSR, &reset_msr), "reset MSR");
    check(uc_reg_write(uc.get(), UC_PPC_REG_PC, &start_pc), "set pc");
    immr = kImmrReset;
    bbcmcr = 0;
    detector.reset();
    saved_state.count = kNoCount;
  }

  // --- registers --------------------------------------------------------

  std::uint32_t reg(int id) const {
    std::uint32_t v = 0;
    check(uc_reg_read(uc.get(), id, &v), "read register");
    return v;
  }
  void set_reg(int id, std::uint32_t v) { check(uc_reg_write(uc.get(), id, &v), "write register"); }

  // ---- time ------------------------------------------------------------

  Picos time_at(std::uint64_t count) const { return time_base + Clock::picos_for(count - count_base, hz); }
  // First instruction count whose time is at or after `t`.
  std::uint64_t count_at(Picos t) const {
    if (t == kNever) return kNoCount;
    if (t <= time_base) return count_base;
    std::uint64_t c = count_base + Clock::cycles_in(t - time_base, hz);
    return time_at(c) < t ? c + 1 : c;
  }
  // Last instruction count whose time is at or before `t`.
  std::uint64_t count_before(Picos t) const {
    if (t == kNever) return kNoCount;
    if (t < time_base) return count_base;
    return count_base + Clock::cycles_in(t - time_base, hz);
  }
  std::uint64_t current_count() const { return in_callback ? callback_count : executed + pending; }
  Picos now() const { return time_at(current_count()); }
  // A PLPRCR store changed the clock: time so far stands at the old rate.
  void rebase(std::uint64_t count) {
    time_base = time_at(count);
    count_base = count;
    hz = board.clock().system_hz();
  }

  // ---- deadlines -------------------------------------------------------

  std::uint64_t compute_stop_at() const {
    std::uint64_t at = run_instr_limit;
    if (run_time_limit != kNever) at = std::min(at, count_at(run_time_limit));
    const Picos wd = board.watchdog().expiry();
    if (wd != kNever) at = std::min(at, count_at(wd));
    return at;
  }

  // The deadline just met is a slice end that need not be exact, and the
  // run has got somewhere: it ends at this block start.
  bool soft_deadline() const {
    if (exact_time || run_time_limit == kNever || executed == run_start) return false;
    const std::uint64_t at = count_at(run_time_limit);
    const Picos wd = board.watchdog().expiry();
    return at == stop_at && at < run_instr_limit && (wd == kNever || count_at(wd) > at);
  }

  // ---- hooks from Unicorn ----------------------------------------------

  static void block_cb(uc_engine*, std::uint64_t addr, std::uint32_t size, void* user) {
    static_cast<Impl*>(user)->on_block(static_cast<std::uint32_t>(addr), size);
  }
  void on_block(std::uint32_t addr, std::uint32_t size) {
    executed += pending;
    block_start = addr;
    block_insns = size >> 2;
    pending = block_insns;
    ++block_seq;
    last_mem = -1;
    exact_mem_valid = false;
    if (stop_requested.load(std::memory_order_relaxed)) {
      pending = 0;
      halt_now(Halt::Interrupted);
    } else if (executed + pending > stop_at && !(exact_hook_pc - addr < size)) {
      // The deadline falls in this block: stop before it runs, unless the
      // exact-stop hook placed for it lies in the block.
      pending = 0;
      halt_now(Halt::Deadline);
    } else if (size == 4 && addr == prev_block && config.skip_idle && word_at(addr) == kBranchToSelf) {
      pending = 0;
      halt_now(Halt::SelfLoop);
    }
    prev_block = addr;
  }

  void halt_now(Halt h) {
    halt = h;
    stopping = true;
    uc_emu_stop(uc.get());
  }
  void stop_with(StopReason reason, std::uint32_t pc, std::uint32_t addr, std::string message) {
    stop_info = StopInfo{reason, pc, addr, std::move(message)};
    halt_pc = pc;
    halt_now(Halt::Stop);
  }
  template <typename F>
  void guarded(F&& body) {
    try {
      body();
    } catch (...) {
      callback_error = std::current_exception();
      halt_now(Halt::Error);
    }
  }

  static std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* r = static_cast<MmioRegion*>(user);
    std::uint32_t value = 0;
    r->impl->guarded([&] { r->impl->on_mmio(false, r->base + static_cast<std::uint32_t>(offset), size, value); });
    return value;
  }
  static void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* r = static_cast<MmioRegion*>(user);
    std::uint32_t v = static_cast<std::uint32_t>(value);
    r->impl->guarded([&] { r->impl->on_mmio(true, r->base + static_cast<std::uint32_t>(offset), size, v); });
  }

  void on_mmio(bool write, std::uint32_t addr, unsigned size, std::uint32_t& value) {
    if (stopping) {  // the rest of a block after a stop: these accesses never happened
      value = 0;
      return;
    }
    const Located at = locate(addr, size, write);
    std::uint64_t count = executed + at.index;
    if (at.misaligned) {
      fault(StopReason::WidthFault, write, at.ea, at.bytes, at, "misaligned ");
      value = 0;
      return;
    }
    const bool clean = !write || addr == Watchdog::kSwsr;
    if (detector.begin(PollDetector::Access{at.pc, addr, 0, static_cast<std::uint8_t>(size), write}, count, clean)) {
      if (config.skip_idle) {
        on_repeated_pass(count, block_insns - at.index);
        count = executed + at.index;
      } else {
        // Without skipping the proof runs only where its outcome can end
        // the run (nothing due), so that it ends where it does with skipping.
        if ((idle_handler || unbounded()) && nothing_due(count)) on_repeated_pass(count, block_insns - at.index);
        poll_without_skipping(count);
      }
    }
    const Picos t = time_at(count);
    callback_count = count;
    in_callback = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{in_callback};
    const Access status = write ? board.bus().write(addr, size, value, t, at.pc)
                                : board.bus().read(addr, size, value, t, at.pc);
    detector.end(value);
    if (status != Access::Ok) {
      fault(status == Access::WidthFault ? StopReason::WidthFault : StopReason::BusFault, write, addr, size, at, "");
      return;
    }
    if (write) {
      if (board.clock().system_hz() != hz) rebase(count);
      stop_at = compute_stop_at();
    }
  }

  // Which instruction of the current block makes this data access.
  Located locate(std::uint32_t addr, unsigned size, bool write) {
    const Located at = find_access(addr, size, write);
    last_mem = static_cast<int>(at.index);
    return at;
  }

  Located find_access(std::uint32_t addr, unsigned size, bool write) {
    if (exact_mem_valid && exact_mem_pc >= block_start && exact_mem_pc < block_start + 4 * block_insns) {
      const std::uint32_t i = (exact_mem_pc - block_start) / 4;
      Located at{exact_mem_pc, i, false};
      misaligned_at(at);
      return at;
    }
    std::array<std::uint32_t, 32> gpr{};
    std::uint32_t have = 0;
    auto gpr_value = [&](unsigned r) {
      if (!(have & (1u << r))) {
        gpr[r] = reg(UC_PPC_REG_0 + static_cast<int>(r));
        have |= 1u << r;
      }
      return gpr[r];
    };
    struct Candidate {
      std::uint32_t index;
      std::uint32_t base_regs;
      bool misaligned;
      std::uint32_t ea;
      unsigned bytes;
    };
    std::array<Candidate, 8> cands{};
    std::size_t n = 0;
    const std::uint32_t first = last_mem < 0 ? 0 : static_cast<std::uint32_t>(last_mem);
    std::uint32_t fallback = kNoPc;
    for (std::uint32_t i = first; i < block_insns && n < cands.size(); ++i) {
      const auto op = ppc::decode_mem(word_at(block_start + 4 * i));
      if (!op || op->store != write) continue;
      const bool again = static_cast<int>(i) == last_mem;
      if (again && op->kind == ppc::MemOp::Kind::Plain && op->bytes <= size) continue;
      if (fallback == kNoPc) fallback = i;
      std::uint32_t ea = op->ra ? gpr_value(op->ra) : 0;
      ea += op->indexed ? gpr_value(op->rb) : static_cast<std::uint32_t>(op->disp);
      const std::uint64_t lo = ea, hi = static_cast<std::uint64_t>(ea) + op->span();
      if (addr < hi && lo < static_cast<std::uint64_t>(addr) + size) {
        std::uint32_t bases = op->ra ? 1u << op->ra : 0;
        if (op->indexed) bases |= 1u << op->rb;
        const bool split = op->kind == ppc::MemOp::Kind::Plain && (ea % op->bytes) != 0;
        cands[n++] = Candidate{i, bases, split, ea, op->bytes};
      }
    }
    if (n == 0) {
      const std::uint32_t i = fallback != kNoPc ? fallback : std::min(first, block_insns ? block_insns - 1 : 0);
      return Located{block_start + 4 * i, i, false};
    }
    const Candidate& c = cands[0];
    if (n > 1) {
      // The first match is right unless its address registers changed
      // after it: then it may have run earlier on other values. Hook this
      // block's loads and stores so later runs of it are exact.
      std::uint32_t written = 0;
      for (std::uint32_t k = c.index + 1; k <= cands[n - 1].index; ++k) {
        written |= ppc::gpr_writes(word_at(block_start + 4 * k));
      }
      if (written & c.base_regs) request_instrument(block_start, block_insns);
    }
    return Located{block_start + 4 * c.index, c.index, c.misaligned, c.ea, c.bytes};
  }

  void misaligned_at(Located& at) {
    const auto op = ppc::decode_mem(word_at(at.pc));
    if (!op || op->kind != ppc::MemOp::Kind::Plain) return;
    std::uint32_t ea = op->ra ? reg(UC_PPC_REG_0 + static_cast<int>(op->ra)) : 0;
    ea += op->indexed ? reg(UC_PPC_REG_0 + static_cast<int>(op->rb)) : static_cast<std::uint32_t>(op->disp);
    at.misaligned = ea % op->bytes != 0;
    at.ea = ea;
    at.bytes = op->bytes;
  }

  void request_instrument(std::uint32_t start, std::uint32_t insns) {
    if (instrumented_blocks.count(start)) return;
    instrument_queue.emplace_back(start, insns);
    if (halt == Halt::None) {
      halt = Halt::Instrument;
      uc_emu_stop(uc.get());  // the block finishes; the hooks apply from the next run of it
    }
  }

  void fault(StopReason reason, bool write, std::uint32_t addr, unsigned size, const Located& at,
             const char* how) {
    pending = at.index;
    std::string text = std::string(reason == StopReason::WidthFault ? "width fault: " : "bus error: ") + how +
                       (write ? "write of " : "read of ") + bytes_text(size) + " at " + hex32(addr) + " (pc " +
                       hex32(at.pc) + ")";
    if (reason == StopReason::WidthFault && !*how) {
      for (unsigned w : {1u, 2u, 4u}) {
        std::uint32_t v;
        const std::uint32_t base = addr & ~(w - 1);
        if (board.bus().peek(base, w, v) == Access::Ok) {
          text += ": " + std::string(board.bus().reg_name(base)) + " is a " + std::to_string(8 * w) + "-bit register";
          break;
        }
      }
    }
    stop_with(reason, at.pc, addr, std::move(text));
  }

  static bool invalid_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->on_invalid(type, static_cast<std::uint32_t>(addr), static_cast<unsigned>(size)); });
    return false;
  }
  void on_invalid(uc_mem_type type, std::uint32_t addr, unsigned size) {
    if (stopping) return;
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
      if (addr >= kSramBase && addr < kSramWholePages && !split_as_ram) {
        halt_pc = addr;
        halt_now(Halt::SplitCode);
        return;
      }
      if (addr == kCallTrap && in_call) {
        halt_pc = addr;
        halt_now(Halt::Returned);
        return;
      }
      std::string text = "bus error: instruction fetch at " + hex32(addr) + " (pc " + hex32(addr);
      if (block_insns) text += ", reached from " + hex32(block_start + 4 * (block_insns - 1));
      stop_with(StopReason::BusFault, addr, addr, text + ")");
      return;
    }
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    data_bus_error(write, addr, size, type == UC_MEM_WRITE_PROT && addr < kFlashSize ? ": the on-chip flash is read-only" : "");
  }
  void data_bus_error(bool write, std::uint32_t addr, unsigned size, const char* why) {
    const Located at = locate(addr, size, write);
    notify(BusEvent{time_at(executed + at.index), at.pc, write, addr, size, 0, "", Access::BusError});
    pending = at.index;
    stop_with(StopReason::BusFault, at.pc, addr,
              std::string("bus error: ") + (write ? "write of " : "read of ") + bytes_text(size) + " at " +
                  hex32(addr) + " (pc " + hex32(at.pc) + ")" + why);
  }

  // ---- the split SRAM page ------------------------------------------------

  static std::uint64_t split_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* m = static_cast<Impl*>(user);
    std::uint64_t value = 0;
    m->guarded([&] { value = m->split_access(false, kSramMapBase + static_cast<std::uint32_t>(offset), size, 0); });
    return value;
  }
  static void split_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->split_access(true, kSramMapBase + static_cast<std::uint32_t>(offset), size, value); });
  }
  std::uint64_t split_access(bool write, std::uint32_t addr, unsigned size, std::uint64_t value) {
    if (stopping) return 0;
    if (addr < kSramBase || size > 8 || addr + size > kSramWholePages) {
      data_bus_error(write, addr, size, "");
      return 0;
    }
    std::uint8_t* p = sram.data() + (addr - kSramMapBase);
    if (!write) {
      std::uint64_t v = 0;
      for (unsigned i = 0; i < size; ++i) v = (v << 8) | p[i];
      return v;
    }
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    if (ram_hook) ram_hook(locate(addr, size, true).pc, addr, size);
    return 0;
  }
  // Code runs in the upper half: the page becomes RAM, and hooks on the
  // lower half keep it a bus error for data and fetch alike. Accesses
  // anywhere then cost a little more, as with any data hook.
  void map_split_as_ram() {
    check(uc_mem_unmap(uc.get(), kSramMapBase, kPageSize), "unmap the SRAM's first page");
    check(uc_mem_map_ptr(uc.get(), kSramMapBase, kPageSize, UC_PROT_ALL, sram.data()), "map the SRAM's first page");
    uc_hook h;
    check(uc_hook_add(uc.get(), &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::below_sram_cb),
                      this, kSramMapBase, kSramBase - 1),
          "hook below the SRAM");
    check(uc_hook_add(uc.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::below_sram_fetch_cb), this,
                      kSramMapBase, kSramBase - 1),
          "hook below the SRAM");
    split_as_ram = true;
    flush_code();  // data hooks apply to code translated after them

  }
  static void below_sram_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] {
      if (!m->stopping) m->data_bus_error(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr), static_cast<unsigned>(size), "");
    });
  }
  static void below_sram_fetch_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] {
      if (m->stopping) return;
      const std::uint32_t pc = static_cast<std::uint32_t>(addr);
      m->pending = (pc - m->block_start) / 4;
      std::string text = "bus error: instruction fetch at " + hex32(pc) + " (pc " + hex32(pc);
      if (pc != m->block_start) text += ", reached from " + hex32(pc - 4);
      m->stop_with(StopReason::BusFault, pc, pc, text + ")");
    });
  }

  static void intr_cb(uc_engine*, std::uint32_t intno, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->on_interrupt(intno); });
  }
  void on_interrupt(std::uint32_t intno) {
    if (stopping) return;
    // Unicorn leaves the pc after the instruction that raised it.
    const std::uint32_t pc = reg(UC_PPC_REG_PC) - 4;
    const std::uint32_t word = word_at(pc);
    if (pc >= block_start && pc < block_start + 4 * block_insns) pending = (pc - block_start) / 4;
    std::string what;
    switch (intno) {
      case 8: what = "system call (sc)"; break;
      case 7: what = "floating-point unavailable (MSR[FP] clear)"; break;
      case 96: what = "illegal instruction " + hex32(word); break;
      case 6: what = ppc::is_trap(word) ? "trap" : "program exception, instruction " + hex32(word); break;
      default: what = "CPU exception " + std::to_string(intno) + ", instruction " + hex32(word); break;
    }
    stop_with(StopReason::CpuException, pc, 0, "unserved CPU exception: " + what + " at pc " + hex32(pc));
  }

  // ---- instructions served here ---------------------------------------

  static void new_block_cb(uc_engine*, uc_tb* cur, uc_tb*, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->on_new_block(static_cast<std::uint32_t>(cur->pc), cur->size); });
  }
  void on_new_block(std::uint32_t pc, std::uint32_t size) {
    ++translations;
    bool found = false;
    for (std::uint32_t a = pc; a < pc + size; a += 4) {
      if (!served_hooks.count(a) && serves(word_at(a))) {
        rescan_queue.push_back(a);
        found = true;
      }
    }
    // Stopping now keeps the block from running before its hooks exist.
    if (found && halt == Halt::None) halt_now(Halt::Rescan);
  }

  static bool serves(std::uint32_t word) {
    const auto mv = ppc::decode_spr_move(word);
    return mv && ppc::served_spr_move(*mv);
  }
  void hook_served(std::uint32_t addr) {
    if (served_hooks.count(addr)) return;
    uc_hook h;
    check(uc_hook_add(uc.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::served_cb), this, addr, addr),
          "hook instruction");
    served_hooks[addr] = h;
  }
  void scan_range(std::uint32_t addr, std::uint32_t len) {
    std::vector<std::uint32_t> sites;
    const std::uint8_t* p = host_ptr(addr, len);
    if (!p) return;
    for (std::uint32_t off = (4 - addr % 4) % 4; off + 4 <= len; off += 4) {
      if (serves(load_be32(p + off))) sites.push_back(addr + off);
    }
    if (sites.empty()) return;
    for (std::uint32_t a : sites) hook_served(a);
    for (std::uint32_t a : sites) drop_translations(a, a + 4ULL);
  }
  // The first block of a run, and the first after a served instruction,
  // are not reported to the translation hook: look ahead to the block end.
  // Inside a run only hooks are added; the blocks ahead are translated
  // after this anyway.
  void scan_ahead(std::uint32_t pc, bool inside_run) {
    const std::uint32_t end = (pc | (kPageSize - 1)) + 1;
    for (std::uint32_t a = pc; a < end && host_ptr(a, 4); a += 4) {
      const std::uint32_t w = word_at(a);
      if (serves(w) && !served_hooks.count(a)) {
        if (inside_run) {
          hook_served(a);
        } else {
          rescan_queue.push_back(a);
        }
      }
      if (ppc::ends_block(w)) break;
    }
    if (!inside_run) apply_rescans();
  }
  void apply_rescans() {
    for (std::uint32_t a : rescan_queue) {
      if (served_hooks.count(a)) continue;
      hook_served(a);
      drop_translations(a, a + 4ULL);
    }
    rescan_queue.clear();
  }

  static void served_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->on_served(static_cast<std::uint32_t>(addr)); });
  }
  void on_served(std::uint32_t pc) {
    if (stopping) return;
    const auto mv = ppc::decode_spr_move(word_at(pc));
    if (!mv || !ppc::served_spr_move(*mv)) return;  // the code changed since it was hooked
    const std::uint32_t index = (pc - block_start) / 4;
    const std::uint64_t count = executed + index;
    const Picos t = time_at(count);
    detector.taint();
    const int gpr = UC_PPC_REG_0 + static_cast<int>(mv->gpr);
    if (mv->to_spr) {
      if (!write_spr(mv->spr, reg(gpr), t, pc)) {
        pending = index;
        return;
      }
    } else {
      set_reg(gpr, read_spr(mv->spr, t));
    }
    // Skip the instruction: writing the pc makes Unicorn leave the block
    // and go on from the next one, which must be scanned like a run start.
    pending = index + 1;
    const std::uint32_t next = pc + 4;
    set_reg(UC_PPC_REG_PC, next);
    scan_ahead(next, true);
  }

  // An access that no model carried out, in the same stream as theirs;
  // the models are brought to its time first, as for a bus access.
  void notify(const BusEvent& e) {
    board.bus().advance(e.time);
    board.bus().notify(e);
  }

  std::uint64_t tb_ticks(Picos t) const {
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(t) * (board.clock().osc_hz() / kTimebaseDivider) / kPicosPerSecond;
    return static_cast<std::uint64_t>(ticks);
  }
  std::uint64_t timebase(Picos t) const { return tb_ticks(t) + static_cast<std::uint64_t>(tb_offset); }

  std::uint32_t read_spr(unsigned spr, Picos t) const {
    switch (spr) {
      case ppc::kSprTbl: return static_cast<std::uint32_t>(timebase(t));
      case ppc::kSprTbu: return static_cast<std::uint32_t>(timebase(t) >> 32);
      case ppc::kSprDec: return dec_value - static_cast<std::uint32_t>(tb_ticks(t) - dec_ticks);
      case ppc::kSprImmr: return immr;
      case ppc::kSprBbcmcr: return bbcmcr;
      default: return 0;
    }
  }

  // False when the write stops the run.
  bool write_spr(unsigned spr, std::uint32_t value, Picos t, std::uint32_t pc) {
    switch (spr) {
      case ppc::kSprTblW:
      case ppc::kSprTbuW: {
        std::uint64_t tb = timebase(t);
        tb = spr == ppc::kSprTblW ? (tb & 0xFFFFFFFF00000000ULL) | value
                                  : (tb & 0xFFFFFFFFULL) | (std::uint64_t{value} << 32);
        tb_offset = static_cast<std::int64_t>(tb - tb_ticks(t));
        return true;
      }
      case ppc::kSprDec:
        dec_value = value;
        dec_ticks = tb_ticks(t);
        return true;
      case ppc::kSprBbcmcr:
        bbcmcr = value;
        notify(BusEvent{t, pc, true, spr, 4, value, "BBCMCR", Access::Ok});
        return true;
      case ppc::kSprImmr: {
        notify(BusEvent{t, pc, true, spr, 4, value, "IMMR", Access::Ok});
        const unsigned isb = (value & kImmrIsbMask) >> 1;
        if (isb != 0) {
          stop_with(StopReason::Refused, pc, spr,
                    "IMMR write of " + hex32(value) + " at pc " + hex32(pc) + " moves the register space to ISB " +
                        std::to_string(isb) + "; the emulator models ISB 0 only");
          return false;
        }
        if (!(value & kImmrFlen)) {
          stop_with(StopReason::Refused, pc, spr,
                    "IMMR write of " + hex32(value) + " at pc " + hex32(pc) +
                        " disables the on-chip flash (FLEN = 0), which the emulator does not model");
          return false;
        }
        immr = (immr & ~kImmrWritable) | (value & kImmrWritable);
        return true;
      }
      default:
        return true;
    }
  }

  // ---- code hooks: breakpoints, exact stops, instrumentation ------------

  static void breakpoint_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->on_breakpoint(static_cast<std::uint32_t>(addr)); });
  }
  void on_breakpoint(std::uint32_t pc) {
    if (stopping) return;
    if (pc == ignore_bp_pc) {  // the run started here: go over it once
      ignore_bp_pc = kNoPc;
      return;
    }
    if (!breakpoints.count(pc) && pc != until_pc) return;
    pending = (pc - block_start) / 4;
    halt_pc = pc;
    halt_now(Halt::Breakpoint);
  }

  static void exact_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    const std::uint32_t pc = static_cast<std::uint32_t>(addr);
    if (m->stopping || m->executed + (pc - m->block_start) / 4 != m->stop_at) return;
    m->pending = (pc - m->block_start) / 4;
    m->halt_now(Halt::Exact);
  }

  static void mem_insn_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->exact_mem_pc = static_cast<std::uint32_t>(addr);
    m->exact_mem_valid = true;
  }

  void apply_instrumentation() {
    for (auto [start, insns] : instrument_queue) {
      if (!instrumented_blocks.insert(start).second) continue;
      for (std::uint32_t i = 0; i < insns; ++i) {
        const std::uint32_t a = start + 4 * i;
        if (!ppc::decode_mem(word_at(a))) continue;
        uc_hook h;
        check(uc_hook_add(uc.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::mem_insn_cb), this, a, a),
              "hook access");
        instrument_hooks.push_back(h);
      }
      drop_translations(start, start + 4ULL * insns);
    }
    instrument_queue.clear();
  }

  // A code hook on the one instruction at `pc`. Unicorn looks for code
  // hooks only when it translates, so the instruction's translation goes.
  uc_hook hook_insn(std::uint32_t pc, void (*callback)(uc_engine*, std::uint64_t, std::uint32_t, void*),
                    const char* what) {
    uc_hook h;
    check(uc_hook_add(uc.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(callback), this, pc, pc), what);
    drop_translations(pc, pc + 4ULL);
    return h;
  }
  void unhook_insn(uc_hook h, std::uint32_t pc, const char* what) {
    check(uc_hook_del(uc.get(), h), what);
    drop_translations(pc, pc + 4ULL);
  }

  void set_exact_hook(std::uint32_t pc) {
    clear_exact_hook();
    exact_hook = hook_insn(pc, &Impl::exact_cb, "hook stop");
    exact_hook_pc = pc;
  }
  void clear_exact_hook() {
    if (exact_hook_pc == kNoPc) return;
    unhook_insn(exact_hook, exact_hook_pc, "remove stop hook");
    exact_hook_pc = kNoPc;
  }

  void hook_breakpoint(std::uint32_t pc) {
    if (bp_hooks.count(pc)) return;
    bp_hooks[pc] = hook_insn(pc, &Impl::breakpoint_cb, "add breakpoint");
  }
  void unhook_breakpoint(std::uint32_t pc) {
    auto it = bp_hooks.find(pc);
    if (it == bp_hooks.end()) return;
    unhook_insn(it->second, pc, "remove breakpoint");
    bp_hooks.erase(it);
  }

  // ---- data hooks: watchpoints, RAM writes -------------------------------

  struct Watch {
    std::uint32_t addr, len;
    WatchKind kind;
  };
  // Watchpoints stop before the access, as the core's data breakpoints
  // do: while any is set, a hook on every instruction checks each load and
  // store against them, with the registers as the instruction sees them.
  static void watch_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] { m->on_watch(static_cast<std::uint32_t>(addr)); });
  }
  void on_watch(std::uint32_t pc) {
    if (stopping) return;
    if (pc == ignore_watch_pc) {
      ignore_watch_pc = kNoPc;
      return;
    }
    ignore_watch_pc = kNoPc;
    const auto op = ppc::decode_mem(word_at(pc));
    if (!op) return;
    std::uint32_t ea = op->ra ? reg(UC_PPC_REG_0 + static_cast<int>(op->ra)) : 0;
    ea += op->indexed ? reg(UC_PPC_REG_0 + static_cast<int>(op->rb)) : static_cast<std::uint32_t>(op->disp);
    const std::uint64_t end = static_cast<std::uint64_t>(ea) + op->span();
    for (const Watch& w : watches) {
      const bool kind_ok = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == op->store;
      if (!kind_ok || ea >= static_cast<std::uint64_t>(w.addr) + w.len || w.addr >= end) continue;
      const std::uint32_t hit = std::max(ea, w.addr);
      pending = (pc - block_start) / 4;
      stop_info = StopInfo{StopReason::Watchpoint, pc, hit,
                           std::string(op->store ? "write" : "read") + " of " + hex32(hit) + " at pc " + hex32(pc)};
      halt_pc = pc;
      watch_stop_pc = pc;
      halt_now(Halt::Stop);
      return;
    }
  }

  static void ram_write_cb(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->guarded([&] {
      if (m->stopping || !m->ram_hook) return;
      const Located at = m->locate(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size), true);
      m->ram_hook(at.pc, static_cast<std::uint32_t>(addr), static_cast<unsigned>(size));
    });
  }

  void update_watch_hook() {
    if (!watches.empty() && !watch_hook) {
      check(uc_hook_add(uc.get(), &watch_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::watch_cb), this, 1, 0),
            "add watchpoint hook");
      flush_code();  // code hooks take effect in newly translated code only
    } else if (watches.empty() && watch_hook) {
      check(uc_hook_del(uc.get(), watch_hook), "remove watchpoint hook");
      watch_hook = 0;
      flush_code();
    }
  }
  void flush_code() {
    drop_translations(kFlashBase, kFlashBase + kFlashSize);
    drop_translations(kSramMapBase, kSramEnd);
  }

  // ---- idle ------------------------------------------------------------

  void capture(CpuState& s) {
    static const std::array<int, kStateRegCount> ids = state_reg_ids();
    std::array<void*, kStateRegCount> ptrs;
    s.regs.fill(0);
    for (int i = 0; i < kStateRegCount; ++i) ptrs[i] = &s.regs[i];
    check(uc_reg_read_batch(uc.get(), const_cast<int*>(ids.data()), ptrs.data(), kStateRegCount), "read registers");
  }

  // The pass that just ended repeated the one before: prove the loop idle
  // by the CPU state, then account for passes without running them.
  void on_repeated_pass(std::uint64_t count, std::uint64_t rest) {
    if (proof_wait > 0) {
      --proof_wait;
      return;
    }
    capture(probe);
    const bool comparable = saved_state.count == detector.pass_start();
    const bool proven = comparable && probe.regs == saved_state.regs &&
                        std::memcmp(saved_state.sram.data(), sram.data(), sram.size()) == 0;
    saved_state.regs = probe.regs;
    saved_state.sram.assign(sram.begin(), sram.end());
    saved_state.count = count;
    if (!proven) {
      // A loop that repeats its accesses but not its state (a counter, a
      // timeout) is not idle: look again less and less often.
      if (comparable) {
        proof_fails = std::min(proof_fails + 1, 8u);
        proof_wait = 1u << proof_fails;
      }
      return;
    }
    proof_fails = 0;
    idle_pass(count, rest);
  }

  // How the pass that the last repetition closed treats the watchdog: the
  // model judges its SWSR writes; `swsr_at` maps them back to the pass.
  using Service = Watchdog::PassService::Kind;
  Watchdog::PassService pass_service(std::uint64_t per_pass) {
    swsr_writes.clear();
    swsr_at.clear();
    for (std::size_t i = 0; i < detector.pass().size(); ++i) {
      const auto& a = detector.pass()[i];
      if (!a.write || a.addr != Watchdog::kSwsr) continue;
      swsr_writes.push_back(a.value);
      swsr_at.push_back(i);
    }
    return board.watchdog().pass_service(swsr_writes, per_pass);
  }

  // Events the loop waits for: a watchdog it services is none of them.
  Picos next_event(Service service) const {
    return board.bus().next_event(service == Service::None ? nullptr : &board.watchdog());
  }

  // No model event is due for the loop whose pass just repeated: only
  // input can end its wait. A watchdog it services is no event.
  bool nothing_due(std::uint64_t count) {
    const std::uint64_t per_pass = detector.pass_instructions();
    if (per_pass == 0) return false;
    board.bus().advance(time_at(count));
    return next_event(pass_service(per_pass).kind) == kNever;
  }

  // `rest`: instructions of the current block from the anchor read on.
  void idle_pass(std::uint64_t count, std::uint64_t rest) {
    const std::uint64_t per_pass = detector.pass_instructions();
    if (per_pass == 0) return;
    const Picos t = time_at(count);
    // A model may have changed in the pass just run (a frame ended): the
    // loop is idle only if each of its reads would still see its value.
    board.bus().advance(t);
    for (const auto& a : detector.pass()) {
      std::uint32_t v;
      if (!a.write && (board.bus().peek(a.addr, a.width, v) != Access::Ok || v != a.value)) return;
    }
    const Watchdog::PassService wd_service = pass_service(per_pass);
    const Service service = wd_service.kind;
    // The last pass that may be skipped must begin before every bound.
    auto limit_for = [&](Picos ev) {
      // Bounds are checked at block starts: the rest of this block, from
      // the anchor on, runs after the skip before the next check.
      std::uint64_t hard = run_instr_limit;
      if (run_time_limit != kNever) hard = std::min(hard, count_at(run_time_limit));
      const Picos wd_at = board.watchdog().expiry();
      if (service == Service::None && wd_at != kNever) hard = std::min(hard, count_at(wd_at));
      std::uint64_t limit = hard == kNoCount ? kNoCount : hard > rest ? hard - rest : 0;
      if (service == Service::Some && wd_at != kNever) {
        // Only the pass run after the skip services it: that must be in time.
        const std::uint64_t c = count_before(wd_at - 1);
        limit = std::min(limit, c > per_pass ? c - per_pass : 0);
      }
      if (ev != kNever) limit = std::min(limit, count_before(ev));
      return limit;
    };

    Picos ev = next_event(service);
    if (!config.skip_idle) {
      // Nothing is skipped, but a wait that only input can end is told so.
      if (ev != kNever) return;
      if (idle_handler) {
        call_idle_handler(count, ev);
      } else if (unbounded()) {
        stop_with(StopReason::Quit, reg(UC_PPC_REG_PC), 0,
                  "idle for ever: the firmware waits for an event that nothing will cause");
        stopping = false;
      }
      return;
    }
    std::uint64_t limit = limit_for(ev);
    if (idle_handler) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!call_idle_handler(count, ev) || stop_requested.load(std::memory_order_relaxed)) return;
      const Picos ev_after = next_event(service);
      limit = limit_for(ev_after);
      if (ev == kNever && ev_after == kNever) {
        if (idle_mode == IdleMode::Blocking) {
          // Nothing was due: virtual time moves on with the real time waited.
          const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
          limit = std::min(limit, count_before(t + static_cast<Picos>(waited.count()) * 1000));
        } else if (unbounded()) {
          stop_with(StopReason::Quit, reg(UC_PPC_REG_PC), 0,
                    "idle for ever: the firmware waits for an event that nothing will cause");
          stopping = false;
          return;
        }
      }
    } else if (ev == kNever && unbounded()) {
      stop_with(StopReason::Quit, reg(UC_PPC_REG_PC), 0,
                "idle for ever: the firmware waits for an event that nothing will cause");
      stopping = false;
      return;
    }
    if (limit == kNoCount || limit <= count) return;
    const std::uint64_t passes = (limit - count) / per_pass;
    if (passes == 0) return;
    // Each skipped pass serviced the watchdog as the ones that ran did: the
    // count stands as after the service in the last of them.
    const std::uint64_t last_service =
        service == Service::Pair ? detector.pass()[swsr_at[wd_service.second_at]].at + passes * per_pass : 0;
    skip_passes(count, passes, per_pass);
    if (service == Service::Pair) board.watchdog().skip_serviced(passes, time_at(last_service));
    stop_at = compute_stop_at();
  }

  // False when the handler ended the run.
  bool call_idle_handler(std::uint64_t count, Picos next_event) {
    callback_count = count;
    in_callback = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{in_callback};
    if (idle_handler(self, next_event)) return true;
    stop_with(StopReason::Quit, reg(UC_PPC_REG_PC), 0, "run ended by the idle handler");
    stopping = false;  // the status read still completes
    return false;
  }

  // Without skipping the handler still gets to move host I/O, now and
  // then, told that something is due at once so that it does not block.
  void poll_without_skipping(std::uint64_t count) {
    constexpr Picos kEvery = 100 * kPicosPerSecond / 1'000'000;
    const Picos t = time_at(count);
    if (!idle_handler || (t < last_poll + kEvery && t >= last_poll)) return;
    last_poll = t;
    call_idle_handler(count, t);
  }

  void skip_passes(std::uint64_t count, std::uint64_t passes, std::uint64_t per_pass) {
    const std::uint64_t n = passes * per_pass;
    if (skip_observer) {
      skip_events.clear();
      for (const auto& a : detector.pass()) {
        skip_events.push_back(BusEvent{time_at(a.at), a.pc, a.write, a.addr, a.width, a.value,
                                       board.bus().reg_name(a.addr), Access::Ok});
      }
      skip_observer(IdleSkip{time_at(count), time_at(count + per_pass) - time_at(count), passes, per_pass,
                             skip_events});
    }
    executed += n;
    detector.shift(n);
    saved_state.count += n;
    skipped += passes;
  }

  // ---- the run loop ------------------------------------------------------

  StopInfo run(const RunLimits& limits, std::optional<std::uint32_t> until) {
    if (running) throw std::logic_error("machine: run() called while the machine runs");
    running = true;
    struct Done {
      Impl& m;
      ~Done() { m.running = false; }
    } done{*this};

    normalize();
    run_instr_limit = limits.max_instructions ? executed + *limits.max_instructions : kNoCount;
    run_time_limit = limits.max_time.value_or(kNever);
    exact_time = limits.exact_time;
    run_start = executed;
    std::uint32_t pc = reg(UC_PPC_REG_PC);
    if (until && *until == pc) return StopInfo{StopReason::Breakpoint, pc, 0, {}};
    until_pc = until.value_or(kNoPc);
    if (until) hook_breakpoint(*until);
    struct Until {
      Impl& m;
      std::optional<std::uint32_t> pc;
      ~Until() {
        if (pc && !m.breakpoints.count(*pc)) {
          try {
            m.unhook_breakpoint(*pc);
          } catch (...) {
          }
        }
        m.until_pc = kNoPc;
      }
    } until_guard{*this, until};
    ignore_bp_pc = bp_hooks.count(pc) ? pc : kNoPc;
    // Resuming from a watchpoint stop carries out the access it stopped before.
    ignore_watch_pc = pc == watch_stop_pc ? pc : kNoPc;
    watch_stop_pc = kNoPc;
    detector.reset();
    saved_state.count = kNoCount;
    proof_wait = 0;
    proof_fails = 0;

    for (;;) {
      if (stop_requested.exchange(false)) {
        drain_wake();
        return StopInfo{StopReason::Interrupted, reg(UC_PPC_REG_PC), 0, "stopped on request"};
      }
      if (auto due = deadline_due()) return *due;
      flush_if_due();
      stop_at = compute_stop_at();
      halt = Halt::None;
      stopping = false;
      prev_block = kNoPc;
      block_insns = 0;
      pc = reg(UC_PPC_REG_PC);
      scan_ahead(pc, false);
      if (!instrument_queue.empty()) apply_instrumentation();
      const std::uint64_t before = executed;
      const uc_err err = uc_emu_start(uc.get(), pc, kNoUntil, 0, 0);
      executed += pending;
      pending = 0;
      if (halt == Halt::Error) {
        auto error = std::exchange(callback_error, nullptr);
        std::rethrow_exception(error);
      }
      switch (halt) {
        case Halt::Deadline:
          if (soft_deadline()) {
            set_reg(UC_PPC_REG_PC, block_start);
            return StopInfo{StopReason::TimeLimit, block_start, 0, "time limit reached"};
          }
          if (executed < stop_at) set_exact_hook(block_start + 4 * static_cast<std::uint32_t>(stop_at - executed));
          set_reg(UC_PPC_REG_PC, block_start);
          continue;
        case Halt::Exact:
          set_reg(UC_PPC_REG_PC, exact_hook_pc);
          clear_exact_hook();
          continue;
        case Halt::Rescan:
          apply_rescans();
          continue;
        case Halt::SplitCode:
          map_split_as_ram();
          set_reg(UC_PPC_REG_PC, halt_pc);
          continue;
        case Halt::Instrument:
          apply_instrumentation();
          continue;
        case Halt::SelfLoop:
          set_reg(UC_PPC_REG_PC, block_start);
          if (auto stop = idle_self_loop()) return *stop;
          continue;
        case Halt::Breakpoint:
          set_reg(UC_PPC_REG_PC, halt_pc);
          return StopInfo{StopReason::Breakpoint, halt_pc, 0, "breakpoint at " + hex32(halt_pc)};
        case Halt::Returned:
          return StopInfo{StopReason::Returned, kCallTrap, 0, {}};
        case Halt::Stop:
          if (stop_info.reason != StopReason::Quit) set_reg(UC_PPC_REG_PC, halt_pc);
          if (stop_info.reason == StopReason::Quit) stop_info.pc = reg(UC_PPC_REG_PC);
          return stop_info;
        case Halt::Interrupted:
          stop_requested.store(false);
          drain_wake();
          set_reg(UC_PPC_REG_PC, block_start);
          return StopInfo{StopReason::Interrupted, block_start, 0, "stopped on request"};
        case Halt::None:
        case Halt::Error:
          break;
      }
      if (err != UC_ERR_OK || executed == before) {
        const std::uint32_t at = reg(UC_PPC_REG_PC);
        return StopInfo{StopReason::CpuException, at, 0,
                        std::string("unserved CPU exception: ") +
                            (err != UC_ERR_OK ? uc_strerror(err) : "the CPU ran no instruction") + " at pc " + hex32(at)};
      }
    }
  }

  // Instructions of the block interrupted by a stop are already in
  // `executed`; outside a run nothing is pending.
  void normalize() {
    executed += pending;
    pending = 0;
  }

  std::optional<StopInfo> deadline_due() {
    const Picos t = time_at(executed);
    const std::uint32_t pc = reg(UC_PPC_REG_PC);
    if (board.watchdog().expiry() <= t) {
      if (!config.watchdog_resets) {
        return StopInfo{StopReason::WatchdogTimeout, pc, 0, "watchdog timeout at pc " + hex32(pc)};
      }
      chip_reset(pc);
    }
    if (executed >= run_instr_limit) {
      return StopInfo{StopReason::InstructionLimit, pc, 0, "instruction limit reached"};
    }
    if (t >= run_time_limit) return StopInfo{StopReason::TimeLimit, pc, 0, "time limit reached"};
    return std::nullopt;
  }

  // The watchdog resets the chip: registers and models to their reset
  // state, memory kept, the core at its start address again.
  void chip_reset(std::uint32_t pc) {
    const Picos t = time_at(executed);
    if (notice_handler) notice_handler(t, "watchdog timeout at pc " + hex32(pc) + ": chip reset");
    board.reset(t);
    rebase(executed);
    tb_offset = -static_cast<std::int64_t>(tb_ticks(t));
    dec_value = 0;
    dec_ticks = tb_ticks(t);
    reset_core();
  }

  bool unbounded() const { return run_instr_limit == kNoCount && run_time_limit == kNever; }

  // `b .`: the core can only wait for a deadline or outside input.
  std::optional<StopInfo> idle_self_loop() {
    const std::uint64_t count = executed;
    board.bus().advance(time_at(count));
    Picos ev = board.bus().next_event();
    std::uint64_t limit = stop_at;
    if (idle_handler) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!idle_handler(self, ev)) return StopInfo{StopReason::Quit, block_start, 0, "run ended by the idle handler"};
      if (stop_requested.load()) return std::nullopt;
      ev = board.bus().next_event();
      if (ev == kNever && idle_mode == IdleMode::Blocking) {
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        limit = std::min(limit, count_before(time_at(count) + static_cast<Picos>(waited.count()) * 1000));
      }
    }
    if ((!idle_handler || idle_mode == IdleMode::NonBlocking) && ev == kNever && unbounded()) {
      return StopInfo{StopReason::Quit, block_start, 0,
                      "idle for ever: branch to self at " + hex32(block_start) + " with nothing due"};
    }
    if (ev != kNever) limit = std::min(limit, count_before(ev));
    if (limit != kNoCount && limit > count) {
      skipped += limit - count;
      executed = limit;
    }
    return std::nullopt;
  }

  void drain_wake() {
    char buf[64];
    while (::read(wake_read, buf, sizeof buf) > 0) {
    }
  }

  // ---- snapshots ---------------------------------------------------------

  std::shared_ptr<Snapshot> save() const {
    auto s = std::make_shared<Snapshot>();
    uc_context* ctx = nullptr;
    check(uc_context_alloc(uc.get(), &ctx), "allocate context");
    s->cpu.reset(ctx);
    check(uc_context_save(uc.get(), ctx), "save context");
    s->sram = sram;
    s->flash = flash;
    s->board = board.save();
    s->executed = executed + pending;
    s->time_base = time_base;
    s->count_base = count_base;
    s->hz = hz;
    s->immr = immr;
    s->bbcmcr = bbcmcr;
    s->tb_offset = tb_offset;
    s->dec_value = dec_value;
    s->dec_ticks = dec_ticks;
    s->skipped = skipped;
    s->call_frame = call_frame;
    return s;
  }

  void restore(const Snapshot& s) {
    if (running) throw std::logic_error("machine: restore() called while the machine runs");
    check(uc_context_restore(uc.get(), s.cpu.get()), "restore context");
    // Copy back only what differs, so translated code that did not change
    // stays valid.
    for (std::uint32_t off = 0; off < kSramMapSize;) {
      if (s.sram[off] == sram[off]) {
        ++off;
        continue;
      }
      std::uint32_t end = off;
      while (end < kSramMapSize && (s.sram[end] != sram[end] || end - off < 64)) ++end;
      std::copy(s.sram.begin() + off, s.sram.begin() + end, sram.begin() + off);
      invalidate(kSramMapBase + off, end - off);
      off = end;
    }
    if (s.flash != flash && *s.flash != *flash) {
      std::copy(s.flash->begin(), s.flash->end(), flash_writable());
      invalidate(kFlashBase, kFlashSize);
    }
    board.restore(s.board);
    executed = s.executed;
    pending = 0;
    time_base = s.time_base;
    count_base = s.count_base;
    hz = s.hz;
    immr = s.immr;
    bbcmcr = s.bbcmcr;
    tb_offset = s.tb_offset;
    dec_value = s.dec_value;
    dec_ticks = s.dec_ticks;
    skipped = s.skipped;
    call_frame = s.call_frame;
    detector.reset();
    saved_state.count = kNoCount;
  }

  // ---- state -------------------------------------------------------------

  Machine& self;
  std::shared_ptr<const Image> image;
  MachineConfig config;
  Board board;
  std::unique_ptr<uc_engine, UcClose> uc;
  std::shared_ptr<std::vector<std::uint8_t>> flash;
  std::vector<std::uint8_t> sram;
  std::vector<std::unique_ptr<MmioRegion>> mmio;
  std::map<std::string, std::uint32_t, std::less<>> symbols;
  std::uint32_t start_pc = 0;
  std::uint32_t reset_msr = 0;
  std::optional<CallFrame> call_frame;
  bool in_call = false;  // a call() runs: kCallTrap is its return
  bool split_as_ram = false;  // the split SRAM page is mapped as RAM

  // Instruction accounting: `executed` counts instructions before the
  // current block, `pending` those of the current block that count when
  // the next block starts (all of it, unless a stop cut it short).
  std::uint64_t executed = 0;
  std::uint32_t pending = 0;
  std::uint32_t block_start = 0;
  std::uint32_t block_insns = 0;
  std::uint32_t prev_block = kNoPc;
  std::uint64_t block_seq = 0;
  int last_mem = -1;  // index of the last access located in this block
  std::uint32_t exact_mem_pc = 0;
  bool exact_mem_valid = false;

  // Virtual time: time_base at count_base, then one clock per instruction.
  Picos time_base = 0;
  std::uint64_t count_base = 0;
  std::uint64_t hz = 0;

  // Run control.
  bool running = false;
  std::uint64_t stop_at = kNoCount;
  std::uint64_t run_instr_limit = kNoCount;
  Picos run_time_limit = kNever;
  bool exact_time = true;
  std::uint64_t run_start = 0;
  std::atomic<bool> stop_requested{false};
  int wake_read = -1, wake_write = -1;
  Halt halt = Halt::None;
  bool stopping = false;
  StopInfo stop_info{StopReason::Quit, 0, 0, {}};
  std::uint32_t halt_pc = 0;
  std::exception_ptr callback_error;
  bool in_callback = false;
  std::uint64_t callback_count = 0;

  // Hooks.
  std::unordered_map<std::uint32_t, uc_hook> served_hooks;
  std::vector<std::uint32_t> rescan_queue;
  std::set<std::uint32_t> breakpoints;
  std::unordered_map<std::uint32_t, uc_hook> bp_hooks;
  std::uint32_t until_pc = kNoPc;
  std::uint32_t ignore_bp_pc = kNoPc;
  uc_hook exact_hook = 0;
  std::uint32_t exact_hook_pc = kNoPc;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> instrument_queue;
  std::set<std::uint32_t> instrumented_blocks;
  std::vector<uc_hook> instrument_hooks;
  std::uint64_t translations = 0;  // since the last flush of all of them
  std::uint64_t translation_flushes = 0;
  std::vector<Watch> watches;
  uc_hook watch_hook = 0;
  std::uint32_t ignore_watch_pc = kNoPc;
  std::uint32_t watch_stop_pc = kNoPc;  // pc of the last watchpoint stop
  RamWriteHook ram_hook;
  uc_hook ram_hook_handle = 0;

  // SPRs served here.
  std::uint32_t immr = kImmrReset;
  std::uint32_t bbcmcr = 0;
  std::int64_t tb_offset = 0;
  std::uint32_t dec_value = 0;
  std::uint64_t dec_ticks = 0;

  // Idle loops.
  PollDetector detector;
  CpuState saved_state;
  CpuState probe;
  unsigned proof_wait = 0;
  unsigned proof_fails = 0;
  Picos last_poll = 0;
  std::uint64_t skipped = 0;
  IdleHandler idle_handler;
  IdleMode idle_mode = IdleMode::Blocking;
  SkipObserver skip_observer;
  std::vector<BusEvent> skip_events;
  std::vector<std::uint32_t> swsr_writes;  // of the pass judged last, and where in it
  std::vector<std::size_t> swsr_at;
  NoticeHandler notice_handler;
};

// ---- Machine -----------------------------------------------------------

Machine::Machine(std::shared_ptr<const Image> image, MachineConfig config)
    : impl_(std::make_unique<Impl>(*this, std::move(image), config)) {}

Machine::~Machine() = default;

void Machine::reset() {
  if (impl_->running) throw std::logic_error("machine: reset() called while the machine runs");
  impl_->power_on();
}

StopInfo Machine::run(const RunLimits& limits) { return impl_->run(limits, std::nullopt); }

StopInfo Machine::run_until(std::uint32_t pc, const RunLimits& limits) { return impl_->run(limits, pc); }

StopInfo Machine::step() {
  StopInfo stop = impl_->run(RunLimits{std::nullopt, 1}, std::nullopt);
  if (stop.reason == StopReason::InstructionLimit) {
    stop.reason = StopReason::Step;
    stop.message.clear();
  }
  return stop;
}

void Machine::request_stop() {
  impl_->stop_requested.store(true);
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_write, &byte, 1);
}

int Machine::wake_fd() const { return impl_->wake_read; }

void Machine::add_breakpoint(std::uint32_t pc) {
  impl_->breakpoints.insert(pc);
  impl_->hook_breakpoint(pc);
}

void Machine::remove_breakpoint(std::uint32_t pc) {
  impl_->breakpoints.erase(pc);
  if (pc != impl_->until_pc) impl_->unhook_breakpoint(pc);
}

void Machine::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0) return;
  impl_->watches.push_back(Impl::Watch{addr, len, kind});
  impl_->update_watch_hook();
}

void Machine::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  auto& w = impl_->watches;
  auto it = std::find_if(w.begin(), w.end(), [&](const Impl::Watch& x) {
    return x.addr == addr && x.len == len && x.kind == kind;
  });
  if (it == w.end()) return;
  w.erase(it);
  impl_->update_watch_hook();
}

std::uint32_t Machine::gpr(unsigned n) const {
  if (n > 31) throw std::out_of_range("no general register r" + std::to_string(n));
  return impl_->reg(UC_PPC_REG_0 + static_cast<int>(n));
}
void Machine::set_gpr(unsigned n, std::uint32_t value) {
  if (n > 31) throw std::out_of_range("no general register r" + std::to_string(n));
  impl_->set_reg(UC_PPC_REG_0 + static_cast<int>(n), value);
}
std::uint32_t Machine::pc() const { return impl_->reg(UC_PPC_REG_PC); }
void Machine::set_pc(std::uint32_t value) { impl_->set_reg(UC_PPC_REG_PC, value); }
std::uint32_t Machine::lr() const { return impl_->reg(UC_PPC_REG_LR); }
void Machine::set_lr(std::uint32_t value) { impl_->set_reg(UC_PPC_REG_LR, value); }
std::uint32_t Machine::ctr() const { return impl_->reg(UC_PPC_REG_CTR); }
void Machine::set_ctr(std::uint32_t value) { impl_->set_reg(UC_PPC_REG_CTR, value); }
std::uint32_t Machine::cr() const { return impl_->reg(UC_PPC_REG_CR); }
void Machine::set_cr(std::uint32_t value) { impl_->set_reg(UC_PPC_REG_CR, value); }
std::uint32_t Machine::xer() const { return impl_->reg(UC_PPC_REG_XER); }
void Machine::set_xer(std::uint32_t value) { impl_->set_reg(UC_PPC_REG_XER, value); }
std::uint32_t Machine::msr() const { return impl_->reg(UC_PPC_REG_MSR); }
void Machine::set_msr(std::uint32_t value) { impl_->set_reg(UC_PPC_REG_MSR, value); }

namespace {
bool in_memory(std::uint32_t addr) {
  return addr < kFlashSize || (addr >= kSramBase && addr < kSramEnd);
}
}  // namespace

bool Machine::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (in_memory(a)) {
      out[i] = *impl_->host_ptr(a, 1);
      continue;
    }
    // Register space: the byte of whichever register holds it.
    bool found = false;
    for (unsigned w : {2u, 4u, 1u}) {
      std::uint32_t v;
      const std::uint32_t base = a & ~(w - 1);
      if (impl_->board.bus().peek(base, w, v) == Access::Ok) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * (w - 1 - (a - base))));
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool Machine::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
  if (in.empty()) return true;
  if (impl_->running) return false;
  const std::uint32_t last = addr + static_cast<std::uint32_t>(in.size() - 1);
  if (last < addr) return false;
  const bool flash = last < kFlashSize;
  const bool sram = addr >= kSramBase && last < kSramEnd;
  if (flash || sram) {
    std::copy(in.begin(), in.end(), impl_->host_ptr(addr, static_cast<std::uint32_t>(in.size())));
    impl_->invalidate(addr, static_cast<std::uint32_t>(in.size()));
    return true;
  }
  // One whole register, as the chip's debug port would write it.
  const unsigned w = static_cast<unsigned>(in.size());
  std::uint32_t v;
  if ((w != 1 && w != 2 && w != 4) || impl_->board.bus().peek(addr, w, v) != Access::Ok) return false;
  v = 0;
  for (std::uint8_t b : in) v = (v << 8) | b;
  return impl_->board.bus().write(addr, w, v, impl_->now(), pc()) == Access::Ok;
}

std::uint8_t Machine::read8(std::uint32_t addr) const {
  std::uint8_t b[1];
  if (!read_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not mapped");
  return b[0];
}
std::uint16_t Machine::read16(std::uint32_t addr) const {
  std::uint8_t b[2];
  if (!read_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not mapped");
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
std::uint32_t Machine::read32(std::uint32_t addr) const {
  std::uint8_t b[4];
  if (!read_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not mapped");
  return load_be32(b);
}
void Machine::write8(std::uint32_t addr, std::uint8_t value) {
  const std::uint8_t b[1] = {value};
  if (!write_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not writable");
}
void Machine::write16(std::uint32_t addr, std::uint16_t value) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  if (!write_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not writable");
}
void Machine::write32(std::uint32_t addr, std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  if (!write_memory(addr, b)) throw std::out_of_range("address " + hex32(addr) + " is not writable");
}

const Image& Machine::image() const { return *impl_->image; }

std::uint32_t Machine::addr_of(std::string_view symbol) const {
  auto s = impl_->image->find(symbol);
  if (!s) throw std::out_of_range("no symbol '" + std::string(symbol) + "' in " + impl_->image->path());
  return s->addr;
}

CallResult Machine::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                         std::uint64_t budget) {
  if (args.size() > 8) throw std::invalid_argument("call: at most 8 arguments (r3 to r10)");
  const std::uint32_t entry = addr_of(function);
  Impl& m = *impl_;
  unsigned r = 3;
  for (std::uint32_t a : args) set_gpr(r++, a);
  // The frame goes below r1 if r1 lies in the stack, else at its top; its
  // back chain ends the chain. A call made while r1 is still the frame of
  // the call before reuses that frame, so calls in a row do not sink.
  const auto sym = [&](const char* name, std::uint32_t fallback) {
    auto it = m.symbols.find(name);
    return it != m.symbols.end() ? it->second : fallback;
  };
  const std::uint32_t sp_init = sym("__SP_INIT", kSramEnd);
  const std::uint32_t sp_end = sym("__SP_END", kSramBase);
  const std::uint32_t sp = gpr(1);
  const std::uint32_t base = m.call_frame && m.call_frame->frame == sp ? m.call_frame->base
                             : sp > sp_end && sp <= sp_init             ? sp
                                                                         : sp_init;
  const std::uint32_t frame = (base - 16) & ~15u;
  m.call_frame = CallFrame{base, frame};
  write32(frame, 0);
  set_gpr(1, frame);
  if (auto it = m.symbols.find("_SDA2_BASE_"); it != m.symbols.end()) set_gpr(2, it->second);
  if (auto it = m.symbols.find("_SDA_BASE_"); it != m.symbols.end()) set_gpr(13, it->second);
  set_lr(kCallTrap);
  set_pc(entry);
  m.in_call = true;
  struct Disarm {
    bool& armed;
    ~Disarm() { armed = false; }
  } disarm{m.in_call};
  CallResult result{m.run(RunLimits{std::nullopt, budget}, std::nullopt), 0};
  result.r3 = gpr(3);
  return result;
}

std::shared_ptr<const Machine::Snapshot> Machine::snapshot() const { return impl_->save(); }

void Machine::restore(const Snapshot& snapshot) { impl_->restore(snapshot); }

void Machine::queue_rx(unsigned channel, std::span<const std::uint8_t> bytes) {
  impl_->board.sci(channel).queue_rx(bytes, impl_->now());
}

std::size_t Machine::rx_queued(unsigned channel) const { return impl_->board.sci(channel).rx_queued(); }

std::vector<std::uint8_t> Machine::take_tx(unsigned channel) {
  Sci& sci = impl_->board.sci(channel);
  sci.advance(impl_->now());
  return sci.take_tx();
}

bool Machine::tx_idle(unsigned channel) const {
  Sci& sci = impl_->board.sci(channel);
  sci.advance(impl_->now());
  return sci.tx_idle();
}

void Machine::set_rx_paced(unsigned channel, bool paced) { impl_->board.sci(channel).set_rx_paced(paced); }

SciLine Machine::sci_line(unsigned channel) const {
  const Sci::State& s = impl_->board.sci(channel).state();
  SciLine line{s.rx_queue.size(), s.rx.busy, s.rdrf, {}, {}};
  if (s.tx.busy) line.tx_on_line = s.tx.byte;
  if (s.tdr_full) line.tx_waiting = s.tdr;
  return line;
}

void Machine::set_idle_handler(IdleHandler handler, IdleMode mode) {
  impl_->idle_handler = std::move(handler);
  impl_->idle_mode = mode;
}

void Machine::set_ram_write_hook(RamWriteHook hook) {
  Impl& m = *impl_;
  if (m.running) throw std::logic_error("machine: set_ram_write_hook() called while the machine runs");
  if (m.ram_hook_handle) {
    check(uc_hook_del(m.uc.get(), m.ram_hook_handle), "remove RAM hook");
    m.ram_hook_handle = 0;
  }
  m.ram_hook = std::move(hook);
  if (m.ram_hook) {
    check(uc_hook_add(m.uc.get(), &m.ram_hook_handle, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::ram_write_cb),
                      &m, kSramMapBase, kSramEnd - 1),
          "add RAM hook");
  }
  m.flush_code();
}

void Machine::set_skip_observer(SkipObserver observer) { impl_->skip_observer = std::move(observer); }

std::uint64_t Machine::skipped_passes() const { return impl_->skipped; }

void Machine::set_notice_handler(NoticeHandler handler) { impl_->notice_handler = std::move(handler); }

Picos Machine::now() const { return impl_->now(); }

std::uint64_t Machine::instructions() const { return impl_->current_count(); }

bool Machine::skips_idle() const { return impl_->config.skip_idle; }

std::uint64_t Machine::system_hz() const { return impl_->board.clock().system_hz(); }

Bus& Machine::bus() { return impl_->board.bus(); }

Board& Machine::board() { return impl_->board; }

}  // namespace mpc555
