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
  if (known) return;
  models_.push_back(&model);
  if (!timed) return;
  timed_.push_back(&model);
  model.bus_soonest_ = &soonest_;
  soonest_ = 0;  // looked at again on the next access
}

Bus::~Bus() {
  for (Peripheral* m : timed_) m->bus_soonest_ = nullptr;
}

Peripheral* Bus::remember(std::uint32_t addr) const {
  Recent& r = recent_[slot_of(addr)];
  r = Recent{addr, search(addr)};
  return r.model;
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

Picos Bus::next_event(const Peripheral* left_out) const {
  Picos next = kNever;
  for (const Peripheral* m : timed_) {
    if (m != left_out) next = std::min(next, m->next_event());
  }
  return next;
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
