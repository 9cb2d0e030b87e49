/*
 * Keeps handler ids in nested ordered maps, view to event to set, so a repeated id counts once and
 * targets come out in ascending view and id order.
 */
#include "listeners.hpp"

namespace tarvel::host::detail {

void Listeners::add(std::uint64_t view, const std::string& event, std::uint64_t handler) {
  by_view_[view][event].insert(handler);
}

void Listeners::remove(std::uint64_t view, const std::string& event, std::uint64_t handler) {
  const auto v = by_view_.find(view);
  if (v == by_view_.end()) return;
  const auto e = v->second.find(event);
  if (e == v->second.end()) return;
  e->second.erase(handler);
  // Inner entry first, then the view: no empty set stays behind, so a target has at least one
  // handler.
  if (e->second.empty()) v->second.erase(e);
  if (v->second.empty()) by_view_.erase(v);
}

void Listeners::clear_view(std::uint64_t view) {
  by_view_.erase(view);
}

std::vector<Listeners::Target> Listeners::targets(std::string_view event) const {
  std::vector<Target> out;
  for (const auto& [view, events] : by_view_) {
    const auto e = events.find(event);
    if (e == events.end()) continue;
    out.push_back(Target{view, {e->second.begin(), e->second.end()}});
  }
  return out;
}

}  // namespace tarvel::host::detail
