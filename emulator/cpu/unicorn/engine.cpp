#include "cpu/unicorn/engine.hpp"

#include <unicorn/unicorn.h>

#include "cpu/byte_order.hpp"
#include "cpu/unicorn/context_fields.hpp"
#include "cpu/unicorn/exception_names.hpp"
#include "cpu/unicorn/mapping_cache.hpp"
#include "cpu/unicorn/register_view.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace mpc555 {

namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

int reg_id(Reg r) {
  switch (r) {
    case Reg::Pc: return UC_PPC_REG_PC;
    case Reg::Lr: return UC_PPC_REG_LR;
    case Reg::Ctr: return UC_PPC_REG_CTR;
    case Reg::Cr: return UC_PPC_REG_CR;
    case Reg::Xer: return UC_PPC_REG_XER;
    case Reg::Msr: return UC_PPC_REG_MSR;
  }
  return UC_PPC_REG_PC;
}

// Register ids in CoreRegs order, for batch reads and writes.
const std::array<int, kCoreRegCount>& core_reg_ids() {
  static const std::array<int, kCoreRegCount> ids = [] {
    std::array<int, kCoreRegCount> a{};
    for (int i = 0; i < 32; ++i) a[i] = UC_PPC_REG_0 + i;
    for (int i = 0; i < 32; ++i) a[32 + i] = UC_PPC_REG_FPR0 + i;
    a[64] = UC_PPC_REG_CR;
    a[65] = UC_PPC_REG_LR;
    a[kCoreRegCtr] = UC_PPC_REG_CTR;
    a[kCoreRegXer] = UC_PPC_REG_XER;
    a[68] = UC_PPC_REG_MSR;
    a[69] = UC_PPC_REG_FPSCR;
    return a;
  }();
  return ids;
}

BadAccess bad_access_kind(int type) {
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT: return BadAccess::Fetch;
    case UC_MEM_READ_PROT: return BadAccess::ReadProtected;
    case UC_MEM_WRITE_PROT: return BadAccess::WriteProtected;
    case UC_MEM_WRITE_UNMAPPED: return BadAccess::Write;
    default: return BadAccess::Read;
  }
}

// Callbacks are kept in one type and cast back to theirs on the way in.
template <typename Fn>
void (*erase(Fn fn))() {
  return reinterpret_cast<void (*)()>(fn);
}

static_assert(Engine::kRead == UC_PROT_READ && Engine::kWrite == UC_PROT_WRITE && Engine::kExec == UC_PROT_EXEC);

}  // namespace

Engine::Engine() {
  check(uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &uc_), "open");
  try {
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_PPC32_603E_V4_1), "select CPU model");
    check(uc_reg_read(uc_, UC_PPC_REG_MSR, &reset_msr_), "read MSR");
    // The bits the model keeps: all that are not foreign, written and read back.
    const std::uint32_t all = ~kForeignMsrBits;
    check(uc_reg_write(uc_, UC_PPC_REG_MSR, &all), "write MSR");
    check(uc_reg_read(uc_, UC_PPC_REG_MSR, &msr_bits_), "read MSR");
    check(uc_reg_write(uc_, UC_PPC_REG_MSR, &reset_msr_), "write MSR");
    view_ = RegisterView::of(uc_);
    find_spr_places();
  } catch (...) {
    close();
    throw;
  }
}

Engine::~Engine() { close(); }

namespace {
// DSISR, DAR, SRR0, SRR1, SPRG0-3: their places' order.
constexpr unsigned kMirrored[8] = {18, 19, 26, 27, 272, 273, 274, 275};
int mirrored_index(unsigned spr) {
  if (spr >= 272) return spr <= 275 ? static_cast<int>(spr - 268) : -1;
  if (spr >= 26) return spr <= 27 ? static_cast<int>(spr - 24) : -1;
  return spr == 18 || spr == 19 ? static_cast<int>(spr - 18) : -1;
}
}  // namespace

// All or none: each place from the probe core, checked on this engine by
// a marker written there and found in a context saved after.
void Engine::find_spr_places() {
  spr_places_.fill(nullptr);
  if (!view_) return;
  std::array<std::uint8_t*, 8> places{};
  const Context before = save_context();
  for (int i = 0; i < 8; ++i) {
    const std::optional<std::size_t> at = exception_spr_offset(kMirrored[i]);
    if (!at || *at + 4 > uc_context_size(uc_)) return;
    places[i] = view_->live(*at);
    if (!places[i]) return;
    const std::uint32_t marker = 0xA5C30000u | static_cast<std::uint32_t>(i);
    std::memcpy(places[i], &marker, 4);
    const Context after = save_context();
    std::uint32_t seen;
    std::memcpy(&seen, reinterpret_cast<const std::uint8_t*>(after.get()) + *at, 4);
    if (seen != marker) {
      restore_context(before);
      return;
    }
  }
  restore_context(before);
  spr_places_ = places;
}

void Engine::set_exception_spr(unsigned spr, std::uint32_t value) {
  const int i = mirrored_index(spr);
  if (i >= 0 && spr_places_[static_cast<std::size_t>(i)]) std::memcpy(spr_places_[static_cast<std::size_t>(i)], &value, 4);
}

std::uint32_t Engine::exception_spr(unsigned spr) const {
  std::uint32_t value = 0;
  const int i = mirrored_index(spr);
  if (i >= 0 && spr_places_[static_cast<std::size_t>(i)]) std::memcpy(&value, spr_places_[static_cast<std::size_t>(i)], 4);
  return value;
}

void Engine::close() {
  spr_places_.fill(nullptr);
  view_.reset();
  const MappingChange change;
  if (uc_) uc_close(uc_);
  uc_ = nullptr;
}

std::uint32_t Engine::read_msr() const {
  if (!msr_known_) {
    check(uc_reg_read(uc_, UC_PPC_REG_MSR, &msr_), "read register");
    msr_known_ = true;
  }
  return msr_;
}

std::uint32_t Engine::read_reg(Reg r) const {
  if (r == Reg::Msr) return read_msr();
  std::uint32_t v = 0;
  check(uc_reg_read(uc_, reg_id(r), &v), "read register");
  if (r == Reg::Xer) v = with_xer_flags(v);
  return v;
}
void Engine::set_reg(Reg r, std::uint32_t value) {
  if (r == Reg::Xer) return set_xer(value);
  if (r == Reg::Msr) {
    value &= ~kForeignMsrBits;
    msr_ = value & msr_bits_;
    msr_known_ = true;
  }
  if (r == Reg::Pc && running_ && (stopped_ || pause_ != Pause::None)) {
    pc_after_stop_ = value;
    return;
  }
  check(uc_reg_write(uc_, reg_id(r), &value), "write register");
}

void Engine::clean_srr1() {
  forget_msr();  // the library's rfi runs next
  const std::optional<std::size_t> at = srr1_offset();
  if (!at) return;
  Context ctx = save_context();
  auto* bytes = reinterpret_cast<std::uint8_t*>(ctx.get()) + *at;
  std::uint32_t srr1;
  std::memcpy(&srr1, bytes, sizeof srr1);
  if (!(srr1 & kForeignMsrBits)) return;
  srr1 &= ~kForeignMsrBits;
  std::memcpy(bytes, &srr1, sizeof srr1);
  restore_context(ctx);
}

std::uint32_t Engine::with_xer_flags(std::uint32_t rest) const {
  const XerFlagBytes& flags = xer_flag_bytes();
  if (!flags.found) return rest;
  const Context ctx = save_context();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(ctx.get());
  rest &= ~kXerFlagBits;
  for (int f = 0; f < 3; ++f) rest |= bytes[flags.at[f]] ? kXerFlags[f] : 0;
  return rest;
}

// As mtxer: the flags to their fields, the rest to the register.
void Engine::set_xer(std::uint32_t value) {
  const XerFlagBytes& flags = xer_flag_bytes();
  const std::uint32_t rest = flags.found ? value & ~kXerFlagBits : value;
  check(uc_reg_write(uc_, UC_PPC_REG_XER, &rest), "write register");
  if (!flags.found) return;
  Context ctx = save_context();
  auto* bytes = reinterpret_cast<std::uint8_t*>(ctx.get());
  for (int f = 0; f < 3; ++f) bytes[flags.at[f]] = (value & kXerFlags[f]) ? 1 : 0;
  restore_context(ctx);
}

std::uint32_t Engine::gpr(unsigned n) const {
  if (view_) return view_->gpr(n);
  std::uint32_t v = 0;
  check(uc_reg_read(uc_, UC_PPC_REG_0 + static_cast<int>(n), &v), "read register");
  return v;
}
void Engine::set_gpr(unsigned n, std::uint32_t value) {
  check(uc_reg_write(uc_, UC_PPC_REG_0 + static_cast<int>(n), &value), "write register");
}

CoreRegs Engine::core_regs() const {
  CoreRegs regs;
  if (view_) {
    const RegisterView& v = *view_;
    v.gprs(regs.data());
    for (unsigned i = 0; i < 32; ++i) regs[32 + i] = v.fpr(i);
    regs[64] = v.cr();
    regs[65] = v.lr();
    regs[kCoreRegCtr] = v.ctr();
    regs[kCoreRegXer] = v.xer();
    regs[68] = v.msr();
    regs[69] = v.fpscr();
    return regs;
  }
  const std::array<int, kCoreRegCount>& ids = core_reg_ids();
  std::array<void*, kCoreRegCount> ptrs;
  for (int i = 0; i < kCoreRegCount; ++i) regs[i] = 0, ptrs[i] = &regs[i];  // the interface writes 32 of 64 bits
  check(uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), kCoreRegCount), "read registers");
  return regs;
}

void Engine::set_core_regs(const CoreRegs& regs) {
  forget_msr();
  const std::array<int, kCoreRegCount>& ids = core_reg_ids();
  std::array<void*, kCoreRegCount> ptrs;
  for (int i = 0; i < kCoreRegCount; ++i) ptrs[i] = const_cast<std::uint64_t*>(&regs[i]);
  check(uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), kCoreRegCount), "write registers");
}

void Engine::reset_core(std::uint32_t pc) {
  forget_msr();
  std::uint32_t zero = 0;
  for (int r = UC_PPC_REG_0; r <= UC_PPC_REG_31; ++r) check(uc_reg_write(uc_, r, &zero), "reset registers");
  std::uint64_t fzero = 0;
  for (int r = UC_PPC_REG_FPR0; r <= UC_PPC_REG_FPR31; ++r) check(uc_reg_write(uc_, r, &fzero), "reset FPRs");
  for (int r : {UC_PPC_REG_LR, UC_PPC_REG_CTR, UC_PPC_REG_XER, UC_PPC_REG_CR}) {
    check(uc_reg_write(uc_, r, &zero), "reset registers");
  }
  check(uc_reg_write(uc_, UC_PPC_REG_MSR, &reset_msr_), "reset MSR");
  check(uc_reg_write(uc_, UC_PPC_REG_PC, &pc), "set pc");
}

void Engine::map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable) {
  const MappingChange change;
  check(uc_mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, host), "map memory");
}

void Engine::map_callbacks(std::uint32_t base, std::uint32_t size, MmioReadFn read, MmioWriteFn write, void* owner) {
  const MappingChange change;
  Hook* r = record(erase(read), owner);
  Hook* w = record(erase(write), owner);
  check(uc_mmio_map(uc_, base, size, &Engine::mmio_read_cb, r, &Engine::mmio_write_cb, w), "map register space");
}

void Engine::unmap(std::uint32_t base, std::uint32_t size) {
  const MappingChange change;
  check(uc_mem_unmap(uc_, base, size), "unmap memory");
}

std::optional<Engine::Mapping> Engine::mapping_of(std::uint32_t addr) const {
  uc_mem_region* regions = nullptr;
  std::uint32_t n = 0;
  check(uc_mem_regions(uc_, &regions, &n), "list mappings");
  std::optional<Mapping> found;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (addr >= regions[i].begin && addr <= regions[i].end) found = Mapping{regions[i].begin, regions[i].end + 1, regions[i].perms};
  }
  uc_free(regions);
  return found;
}

void Engine::protect(const Mapping& m, std::uint32_t perms) {
  const MappingChange change;
  check(uc_mem_protect(uc_, m.begin, m.end - m.begin, perms), "protect memory");
}

Engine::Hook* Engine::record(void (*fn)(), void* owner) {
  hooks_.push_back(Hook{this, fn, owner});
  return &hooks_.back();
}

Engine::HookId Engine::keep(std::size_t handle, Hook* hook) {
  auto it = std::prev(hooks_.end());
  if (&*it != hook) throw std::logic_error("engine: hook record out of order");
  by_id_[handle] = it;
  return handle;
}

Engine::HookId Engine::add(int type, void* cb, void (*fn)(), void* owner, std::uint64_t begin, std::uint64_t end,
                           const char* what) {
  Hook* h = record(fn, owner);
  uc_hook handle = 0;
  const uc_err err = uc_hook_add(uc_, &handle, type, cb, h, begin, end);
  if (err != UC_ERR_OK) hooks_.pop_back();
  check(err, what);
  return keep(handle, h);
}

Engine::HookId Engine::add_block(void* thunk, void* owner) {
  uc_hook handle = 0;
  check(uc_hook_add(uc_, &handle, UC_HOOK_BLOCK, thunk, owner, 1, 0), "block hook");
  return handle;
}
Engine::HookId Engine::on_new_block(CodeFn fn, void* owner) {
  const HookId id = add(UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&Engine::new_block_cb), erase(fn), owner, 1,
                        0, "translation hook");
  new_block_hooks_.push_back(&*by_id_.at(id));
  return id;
}
Engine::HookId Engine::on_exception(ExceptionFn fn, void* owner) {
  const HookId id =
      add(UC_HOOK_INTR, reinterpret_cast<void*>(&Engine::interrupt_cb), erase(fn), owner, 1, 0, "exception hook");
  exception_hooks_.push_back(&*by_id_.at(id));
  return id;
}
Engine::HookId Engine::on_bad_access(BadAccessFn fn, void* owner) {
  const HookId id = add(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Engine::bad_access_cb), erase(fn), owner, 1, 0,
                        "fault hook");
  bad_access_hooks_.push_back(&*by_id_.at(id));
  return id;
}
Engine::HookId Engine::on_code(std::uint32_t begin, std::uint32_t end, CodeFn fn, void* owner) {
  return add(UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::code_cb), erase(fn), owner, begin, end, "code hook");
}
Engine::HookId Engine::on_data(std::uint32_t begin, std::uint32_t end, bool reads, bool writes, DataFn fn,
                               void* owner) {
  const int type = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
  return add(type, reinterpret_cast<void*>(&Engine::data_cb), erase(fn), owner, begin, end, "data hook");
}

Engine::HookId Engine::on_code_shared(std::uint32_t pc, CodeFn fn, void* owner) {
  auto same = [&](const Hook& h) { return h.fn == erase(fn) && h.owner == owner; };
  auto it = std::find_if(shared_.begin(), shared_.end(), same);
  if (it == shared_.end()) it = shared_.insert(shared_.end(), Hook{this, erase(fn), owner});
  uc_hook handle = 0;
  check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::code_cb), &*it, pc, pc),
        "code hook");
  shared_ids_.insert(handle);
  return handle;
}

void Engine::remove_hook(HookId id) {
  if (shared_ids_.erase(id)) {
    check(uc_hook_del(uc_, id), "remove hook");
    return;
  }
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  check(uc_hook_del(uc_, id), "remove hook");
  std::erase(bad_access_hooks_, &*it->second);
  std::erase(exception_hooks_, &*it->second);
  std::erase(new_block_hooks_, &*it->second);
  hooks_.erase(it->second);
  by_id_.erase(it);
}

void Engine::drop_translations(std::uint64_t lo, std::uint64_t hi) {
  check(uc_ctl_remove_cache(uc_, lo, hi), "flush translations");
}

void Engine::flush_translations() { check(uc_ctl_flush_tlb(uc_), "flush all translations"); }

std::uint32_t Engine::translate(std::uint32_t pc) {
  uc_tb tb{};
  check(uc_ctl_request_cache(uc_, static_cast<std::uint64_t>(pc), &tb), "translate");
  for (const Hook* h : new_block_hooks_) reinterpret_cast<CodeFn>(h->fn)(h->owner, pc, tb.size);
  return tb.size;
}

std::string Engine::start(std::uint32_t pc, std::optional<std::uint32_t> until) {
  // Without `until`, a pc that never occurs (unaligned).
  constexpr std::uint64_t kNoUntil = 0xFFFFFFFF;
  stopping_ = stopped_ = false;
  pause_ = Pause::None;
  pc_after_stop_.reset();
  forget_msr();
  running_ = true;
  uc_err err;
  {
    const CachedMappings cached(uc_);
    err = uc_emu_start(uc_, pc, until.value_or(kNoUntil), 0, 0);
  }
  running_ = false;
  pc_set_after_stop_ = pc_after_stop_.has_value();
  if (pc_after_stop_) set_reg(Reg::Pc, *std::exchange(pc_after_stop_, std::nullopt));
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return err == UC_ERR_OK ? std::string() : uc_strerror(err);
}

void Engine::halt_library() { uc_emu_stop(uc_); }

void Engine::stop(Rest rest) {
  stopped_ = true;
  stopping_ = rest == Rest::Discard;
  pause_ = Pause::None;
  halt_library();
}

void Engine::pause(Pause why, Rest rest, std::uint32_t pc) {
  // Code to run from the split page cannot wait; the others are served at
  // the next start anyway.
  if (stopped_ || (why != Pause::SplitCode && pause_ != Pause::None)) return;
  pause_ = why;
  pause_pc_ = pc;
  if (rest == Rest::Discard) stopping_ = true;
  halt_library();
}

void Engine::ContextFree::operator()(uc_context* ctx) const { uc_context_free(ctx); }

Engine::Context Engine::save_context() const {
  uc_context* ctx = nullptr;
  check(uc_context_alloc(uc_, &ctx), "allocate context");
  Context c(ctx);
  check(uc_context_save(uc_, ctx), "save context");
  return c;
}

void Engine::restore_context(const Context& context) {
  forget_msr();
  check(uc_context_restore(uc_, context.get()), "restore context");
}

// ---- callbacks from Unicorn --------------------------------------------

template <typename Fn, typename... A>
auto Engine::dispatch(const Hook* h, A... args) {
  using R = decltype(reinterpret_cast<Fn>(h->fn)(h->owner, args...));
  Engine& e = *h->engine;
  if (e.error_) return R();
  try {
    return reinterpret_cast<Fn>(h->fn)(h->owner, args...);
  } catch (...) {
    e.error_ = std::current_exception();
    uc_emu_stop(e.uc_);
    return R();
  }
}

void Engine::report_bad_access(BadAccess kind, std::uint32_t addr, unsigned size) {
  for (const Hook* h : bad_access_hooks_) dispatch<BadAccessFn>(h, kind, addr, size);
}

void Engine::report_exception(const RaisedException& raised) {
  for (const Hook* h : exception_hooks_) dispatch<ExceptionFn>(h, raised);
}

void Engine::code_cb(uc_struct*, std::uint64_t addr, std::uint32_t size, void* user) {
  dispatch<CodeFn>(static_cast<Hook*>(user), static_cast<std::uint32_t>(addr), size);
}
void Engine::new_block_cb(uc_struct*, void* cur, void*, void* user) {
  const auto* tb = static_cast<const uc_tb*>(cur);
  dispatch<CodeFn>(static_cast<Hook*>(user), static_cast<std::uint32_t>(tb->pc), static_cast<std::uint32_t>(tb->size));
}
void Engine::interrupt_cb(uc_struct* uc, std::uint32_t intno, void* user) {
  const Hook* h = static_cast<Hook*>(user);
  const Engine& e = *h->engine;
  std::uint32_t nip = 0;
  uc_reg_read(uc, UC_PPC_REG_PC, &nip);
  std::uint32_t word = 0;
  if (e.word_fn_) {
    word = e.word_fn_(e.word_owner_, nip - 4);
  } else {
    std::uint8_t bytes[4] = {};
    uc_mem_read(uc, nip - 4, bytes, sizeof bytes);  // left 0 where nothing is mapped
    word = load_be32(bytes);
  }
  dispatch<ExceptionFn>(h, name_exception(intno, nip, word, e.read_msr()));
}
bool Engine::bad_access_cb(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t, void* user) {
  return dispatch<BadAccessFn>(static_cast<Hook*>(user), bad_access_kind(type), static_cast<std::uint32_t>(addr),
                               static_cast<unsigned>(size));
}
void Engine::data_cb(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t, void* user) {
  dispatch<DataFn>(static_cast<Hook*>(user), type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr),
                   static_cast<unsigned>(size));
}
std::uint64_t Engine::mmio_read_cb(uc_struct*, std::uint64_t offset, unsigned size, void* user) {
  return dispatch<MmioReadFn>(static_cast<Hook*>(user), static_cast<std::uint32_t>(offset), size);
}
void Engine::mmio_write_cb(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  dispatch<MmioWriteFn>(static_cast<Hook*>(user), static_cast<std::uint32_t>(offset), size, value);
}

}  // namespace mpc555
