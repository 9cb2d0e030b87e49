#pragma once
// Long answers wait here for the page to fetch them from the message channel's own scheme instead of
// crossing as one message, which the engine converts and copies whole on both sides. Each is held for
// the page whose call it answers, at an address nobody else can guess, and handed out once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvel::host::detail {

inline constexpr std::string_view kAnswerScheme = "ipc";
inline constexpr std::string_view kAnswerHost = "localhost";
/// Shorter answers still cross in the reply message: for them the fetch would cost more than it saves.
inline constexpr std::size_t kFetchedAnswerMin = 64 * 1024;
/// Answers a page may leave unfetched; past it answers cross in the reply message again.
inline constexpr std::size_t kMaxHeldAnswers = 16;

class AnswerSlots {
 public:
  /// Holds `text` for the page `view` and gives the address the page fetches it from; `text` is moved
  /// from only then. Nothing when too many are held or no random address could be made.
  std::optional<std::string> hold(std::uint64_t view, std::string& text);
  /// The text held at `url` for `view`, once. Nothing for an unknown or spent address, another page's
  /// address, or a page not of our own origin (its answer stays for the right asker).
  std::optional<std::string> take(std::string_view url, std::uint64_t view, bool own_origin);
  /// The page `view` has gone: what it never fetched goes with it.
  void drop_view(std::uint64_t view);
  std::size_t held() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint64_t view = 0;
    std::string text;
  };
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace tarvel::host::detail
