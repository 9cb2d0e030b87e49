#pragma once
// Whether a relative path named by a build manifest is portable and safe: creatable under the game
// folder on every supported platform, never leaving it, and naming one file only. The rule set is
// fixed. Both functions are pure and may run on any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvel::contracts::paths {

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxSegmentBytes = 255;

/// Why a path is refused, in the order the rules are tried.
enum class PathError {
  Empty,
  TooLong,
  Absolute,
  Backslash,
  ControlChar,
  DriveLetter,
  InvalidChar,
  NotNfc,
  DotSegment,
  DotDot,
  EmptySegment,
  SegmentTooLong,
  TrailingDotSpace,
  ReservedName,
};

/// The stable code word of `error`, e.g. "path-drive-letter".
std::string_view code(PathError error);

/// Nothing when `path` ("/"-separated UTF-8) is acceptable, otherwise the first rule it breaks.
/// Text that is not well-formed UTF-8 is refused as `NotNfc`: it has no normal form. Never fails otherwise.
std::optional<PathError> check_path(std::string_view path);

/// True when `segment` names a reserved device (CON, NUL, COM1, LPT², ...), ignoring ASCII case,
/// anything from the first "." on, and trailing spaces. Takes any text.
bool is_reserved_name(std::string_view segment);

}  // namespace tarvel::contracts::paths
