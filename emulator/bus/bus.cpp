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
  windows_.insert(pos, Window{base, size, &model});
  recent_.fill(Recent{});
  if (std::find(models_.begin(), models_.end(), &model) == models_.end()) {
    models_.push_back(&model);
    if (model.timed()) timed_.push_back(&model);
  }
}

Peripheral* Bus::find(std::uint32_t addr) const {
  Recent& r = recent_[(addr >> 1) % recent_.size()];
  if (!r.valid || r.addr != addr) r = Recent{addr, true, search(addr)};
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

Access Bus::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now, std::uint32_t pc) {
  advance(now);
  Peripheral* model = find(addr);
  value = 0;
  Access status = model ? model->read(addr, width, value, now) : Access::BusError;
  if (status != Access::Ok) value = 0;
  if (!observers_.empty()) notify(BusEvent{now, pc, false, addr, width, value, model ? model->reg_name(addr) : "", status});
  return status;
}

Access Bus::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now, std::uint32_t pc) {
  advance(now);
  Peripheral* model = find(addr);
  Access status = model ? model->write(addr, width, value, now) : Access::BusError;
  if (!observers_.empty()) notify(BusEvent{now, pc, true, addr, width, value, model ? model->reg_name(addr) : "", status});
  return status;
}

Access Bus::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  const Peripheral* model = find(addr);
  value = 0;
  return model ? model->peek(addr, width, value) : Access::BusError;
}

void Bus::reset() {
  for (Peripheral* m : models_) m->reset();
}

void Bus::advance(Picos now) {
  for (Peripheral* m : timed_) {
    if (now >= m->quiet_until()) m->advance(now);
  }
}

Picos Bus::next_event(const Peripheral* left_out) const {
  Picos next = kNever;
  for (const Peripheral* m : timed_) {
    if (m != left_out) next = std::min(next, m->next_event());
  }
  return next;
}

bool Bus::pending_after(Picos now, const Peripheral* left_out) const {
  for (const Peripheral* m : timed_) {
    if (m != left_out && m->quiet_until() > now && m->quiet_until() != kNever) return true;
  }
  return false;
}

void Bus::add_observer(BusObserver& observer) { observers_.push_back(&observer); }

void Bus::remove_observer(BusObserver& observer) {
  std::erase(observers_, &observer);
}

void Bus::record(const BusEvent& event) {
  advance(event.time);
  notify(event);
}

void Bus::notify(const BusEvent& event) const {
  for (BusObserver* o : observers_) o->on_access(event);
}

}  // namespace mpc555
