/*
 * Checks whether a text can stand as a relative path with '/' between its segments, and names the
 * first rule it breaks. check_path applies the rules for the whole text first, then cuts the text
 * at each slash and hands the pieces to check_segment from left to right. The order of the checks
 * decides which error a path with several faults reports. An empty optional means that no rule was
 * broken, and code gives each error its text form.
 */
#include "tarvel/contracts/paths.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "tarvel/contracts/utf8.hpp"

namespace tarvel::contracts::paths {
namespace {

// Letters stand here in upper case because is_reserved_name folds its input that way before
// comparing. A name longer than 7 bytes would also need the length cut-off there raised.
constexpr std::array<std::string_view, 32> kReservedNames = {
    "CON",       "PRN",       "AUX",       "NUL",  "CONIN$", "CONOUT$",   "COM0",      "COM1",
    "COM2",      "COM3",      "COM4",      "COM5", "COM6",   "COM7",      "COM8",      "COM9",
    "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT0", "LPT1",   "LPT2",      "LPT3",      "LPT4",
    "LPT5",      "LPT6",      "LPT7",      "LPT8", "LPT9",   "LPT\u00b9", "LPT\u00b2", "LPT\u00b3",
};

// Whole characters: a C1 control arrives as two bytes, and a byte of a longer character must never
// count on its own. Ill-formed bytes are passed over here; the normal-form rule refuses them.
bool has_control_char(std::string_view path) {
  for (std::size_t at = 0; at < path.size();) {
    const Utf8Step step = decode_utf8_at(path, at);
    const char32_t c = step.code_point;
    if (step.valid && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) return true;
    // The length is at least 1 even for ill-formed bytes, so the loop moves forward on every turn.
    at += step.length;
  }
  return false;
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The seven characters are ASCII, and in UTF-8 an ASCII byte is always a whole character.
bool has_invalid_char(std::string_view path) {
  return path.find_first_of("<>\"*:?|") != std::string_view::npos;
}

// Converts to UTF-16 because ICU's normalizer works on that form. Ill-formed UTF-8 makes the
// conversion fail, and any ICU failure counts as not normalized.
bool is_nfc(std::string_view path) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  // At most one UTF-16 unit per byte; rule 2 has already capped the length.
  std::u16string utf16(path.size(), u'\0');
  std::int32_t utf16_length = 0;
  // Pure ASCII fills the buffer completely and leaves no room for a terminator. ICU reports that
  // as a warning, which U_FAILURE does not count, and the length is passed on explicitly.
  u_strFromUTF8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_length, path.data(),
                static_cast<std::int32_t>(path.size()), &status);
  if (U_FAILURE(status)) return false;
  const UBool normalized = unorm2_isNormalized(nfc, utf16.data(), utf16_length, &status);
  return U_SUCCESS(status) && normalized;
}

// The dot names come first because the trailing-dot rule would otherwise claim them. The empty
// test must come before back(), which is undefined on an empty view.
std::optional<PathError> check_segment(std::string_view segment) {
  if (segment == ".") return PathError::DotSegment;
  if (segment == "..") return PathError::DotDot;
  if (segment.empty()) return PathError::EmptySegment;
  if (segment.size() > kMaxSegmentBytes) return PathError::SegmentTooLong;
  if (segment.back() == ' ' || segment.back() == '.') return PathError::TrailingDotSpace;
  if (is_reserved_name(segment)) return PathError::ReservedName;
  return std::nullopt;
}

}  // namespace

std::string_view code(PathError error) {
  switch (error) {
    case PathError::Empty:
      return "path-empty";
    case PathError::TooLong:
      return "path-too-long";
    case PathError::Absolute:
      return "path-absolute";
    case PathError::Backslash:
      return "path-backslash";
    case PathError::ControlChar:
      return "path-control-char";
    case PathError::DriveLetter:
      return "path-drive-letter";
    case PathError::InvalidChar:
      return "path-invalid-char";
    case PathError::NotNfc:
      return "path-not-nfc";
    case PathError::DotSegment:
      return "path-dot-segment";
    case PathError::DotDot:
      return "path-dotdot";
    case PathError::EmptySegment:
      return "path-empty-segment";
    case PathError::SegmentTooLong:
      return "path-segment-too-long";
    case PathError::TrailingDotSpace:
      return "path-trailing-dot-space";
    case PathError::ReservedName:
      return "path-reserved-name";
  }
  // Reached only by a value outside the enumerators handled above.
  return "path-invalid";
}

std::optional<PathError> check_path(std::string_view path) {
  if (path.empty()) return PathError::Empty;
  if (path.size() > kMaxPathBytes) return PathError::TooLong;
  if (path.front() == '/') return PathError::Absolute;
  if (path.find('\\') != std::string_view::npos) return PathError::Backslash;
  if (has_control_char(path)) return PathError::ControlChar;
  // Must run before the invalid-character rule, which also refuses ':'. "C:x" is reported as a
  // drive letter, while "ab:c" falls through to the next check.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return PathError::DriveLetter;
  if (has_invalid_char(path)) return PathError::InvalidChar;
  if (!is_nfc(path)) return PathError::NotNfc;
  // Every slash leaves a remainder to check, even an empty one. "a/" yields "a" and then "", so it
  // ends as EmptySegment, as "a//b" does.
  for (;;) {
    const std::size_t slash = path.find('/');
    if (auto error = check_segment(path.substr(0, slash))) return error;
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

// Looks only at the part before the first dot, without trailing spaces and with ASCII letters
// raised: "nul .txt" becomes "nul ", then "nul", then "NUL", and matches. "console" stays whole
// and does not.
bool is_reserved_name(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // The longest name is 7 bytes; anything longer cannot match.
  if (stem.size() > 7) return false;
  std::string folded(stem);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const std::string_view name : kReservedNames)
    if (folded == name) return true;
  return false;
}

}  // namespace tarvel::contracts::paths
