#pragma once
// Which web view listens to which event, by the page's handler ids. Window thread only.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::host::detail {

class Listeners {
 public:
  void add(std::uint64_t view, const std::string& event, std::uint64_t handler);
  void remove(std::uint64_t view, const std::string& event, std::uint64_t handler);
  /// A view that loads a new page loses every listener of the old one.
  void clear_view(std::uint64_t view);

  struct Target {
    std::uint64_t view;
    std::vector<std::uint64_t> handlers;
  };
  std::vector<Target> targets(std::string_view event) const;

 private:
  std::map<std::uint64_t, std::map<std::string, std::set<std::uint64_t>, std::less<>>> by_view_;
};

}  // namespace tarvel::host::detail
