#include "bus/bus.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace mpc555 {

void Bus::map(std::uint32_t base, std::uint32_t size, Peripheral& model) {
  if (size == 0 || base + static_cast<std::uint64_t>(size) > (1ULL << 32)) {
    throw std::invalid_argument("bus: bad window at " + std::to_string(base));
  }
  auto pos = std::lower_bound(windows_.begin(), windows_.end(), base,
                              [](const Window& w, std::uint32_t b) { return w.base < b; });
  bool overlaps_next = pos != windows_.end() && pos->base < base + size;
  bool overlaps_prev = pos != windows_.begin() && std::prev(pos)->base + std::prev(pos)->size > base;
  if (overlaps_next || overlaps_prev) {
    throw std::invalid_argument("bus: overlapping window at " + std::to_string(base));
  }
  const bool known = std::find(models_.begin(), models_.end(), &model) != models_.end();
  const bool timed = !known && model.timed();
  if (timed && model.bus_soonest_) throw std::invalid_argument("bus: model already on another bus");
  windows_.insert(pos, Window{base, size, &model});
  recent_ = empty_recent();
  if (!known) models_.push_back(&model);
  if (timed) {
    timed_.push_back(&model);
    model.bus_soonest_ = &soonest_;
    soonest_ = 0;  // looked at again on the next access
  }
  // A timed model holds its events off by stores when a store to one of
  // its windows keeps a pass idle.
  if (std::find(timed_.begin(), timed_.end(), &model) == timed_.end()) return;
  if (std::find(holders_.begin(), holders_.end(), &model) != holders_.end()) return;
  bool holds = false;
  for (std::uint64_t a = base; a < base + static_cast<std::uint64_t>(size) && !holds; ++a) {
    holds = model.store_keeps_idle(static_cast<std::uint32_t>(a));
  }
  if (holds && holders_.size() == 32) throw std::invalid_argument("bus: more than 32 models hold events off");
  std::erase(unheld_, &model);
  (holds ? holders_ : unheld_).push_back(&model);
}

Bus::~Bus() {
  for (Peripheral* m : timed_) m->bus_soonest_ = nullptr;
}

const Bus::Recent& Bus::remember(std::uint32_t addr) const {
  Recent& r = recent_[slot_of(addr)];
  Peripheral* model = search(addr);
  r = Recent{addr, model && model->store_keeps_idle(addr), model};
  return r;
}

Peripheral* Bus::search(std::uint32_t addr) const {
  auto pos = std::upper_bound(windows_.begin(), windows_.end(), addr,
                              [](std::uint32_t a, const Window& w) { return a < w.base; });
  if (pos == windows_.begin()) return nullptr;
  --pos;
  return addr - pos->base < pos->size ? pos->model : nullptr;
}

std::string_view Bus::reg_name(std::uint32_t addr) const {
  const Peripheral* model = find(addr);
  return model ? model->reg_name(addr) : std::string_view{};
}

Access Bus::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  const Peripheral* model = find(addr);
  value = 0;
  return model ? model->peek(addr, width, value) : Access::BusError;
}

void Bus::reset() {
  for (Peripheral* m : models_) m->reset();
}

void Bus::catch_up(Picos now) {
  for (Peripheral* m : timed_) {
    if (now >= m->quiet_until()) m->advance(now);
  }
  Picos soonest = kNever;
  for (const Peripheral* m : timed_) soonest = std::min(soonest, m->quiet_until());
  soonest_ = soonest;
}

namespace {

// A model that keeps kNever has no event due: it is not asked.
Picos event_of(const Peripheral* m) { return m->quiet_until() == kNever ? kNever : m->next_event(); }

}  // namespace

Picos Bus::next_event() const {
  Picos next = kNever;
  for (const Peripheral* m : timed_) next = std::min(next, event_of(m));
  return next;
}

Picos Bus::next_unheld_event() const {
  Picos next = kNever;
  for (const Peripheral* m : unheld_) next = std::min(next, event_of(m));
  return next;
}

Bus::PassVerdict Bus::judge_pass(std::span<const PassAccess> pass, std::uint64_t pass_cycles) const {
  PassVerdict v;
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    const PassHold hold = holders_[i]->judge_pass(pass, pass_cycles);
    if (hold == PassHold::Every) v.every |= 1u << i;
    if (hold == PassHold::Renewed) v.renewed |= 1u << i;
  }
  return v;
}

Picos Bus::next_event(const PassVerdict& verdict) const {
  Picos next = next_unheld_event();
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    if (!((verdict.every | verdict.renewed) >> i & 1)) next = std::min(next, event_of(holders_[i]));
  }
  return next;
}

Picos Bus::renewal_due(const PassVerdict& verdict) const {
  Picos next = kNever;
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    if (verdict.renewed >> i & 1) next = std::min(next, event_of(holders_[i]));
  }
  return next;
}

bool Bus::holds(const PassVerdict& verdict, const Peripheral& model) const {
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    if (holders_[i] == &model) return ((verdict.every | verdict.renewed) >> i & 1) != 0;
  }
  return false;
}

void Bus::account_for_passes(const PassVerdict& verdict, std::uint64_t passes,
                             std::span<const PassAccess> last_pass) {
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    if (verdict.every >> i & 1) holders_[i]->account_for_passes(passes, last_pass);
  }
}

void Bus::add_observer(BusObserver& observer) {
  observers_.push_back(&observer);
  observed_ = true;
}

void Bus::remove_observer(BusObserver& observer) {
  std::erase(observers_, &observer);
  observed_ = !observers_.empty();
}

void Bus::record(const BusEvent& event) {
  advance(event.time);
  notify(event);
}

void Bus::report(BusEvent event, const Peripheral* model) const {
  event.name = model ? model->reg_name(event.addr) : "";
  notify(event);
}

void Bus::notify(const BusEvent& event) const {
  for (BusObserver* o : observers_) o->on_access(event);
}

}  // namespace mpc555
