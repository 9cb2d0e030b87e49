/*
 * Keeps each game's launch options as one entry, keyed by slug, in an object in the settings'
 * tail, and splits the player's extra arguments into separate strings much as a shell does.
 * Storing checks the options first with the same parser that builds the arguments for a launch, so
 * text that can't be split is not stored. Loading falls back to defaults when the entry is missing
 * or can't be read.
 */
#include "tarvel/play/options.hpp"

#include <cstdint>
#include <optional>

#include "tarvel/contracts/debug_text.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/text_writer.hpp"

namespace tarvel::play::options {
namespace {

constexpr std::string_view kGameOptions = "gameOptions";

errors::CommandError invalid(std::string_view message) {
  return errors::CommandError::from_texts("invalid-options", message);
}

// One character of `text` at `at`: its code point and byte length. A byte that starts no well-formed
// sequence stands for itself, so nothing is lost.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  const auto step = contracts::decode_utf8_at(text, at);
  if (!step.valid) return {static_cast<unsigned char>(text[at]), 1};
  return {step.code_point, step.length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decides whether storing erases the entry: an option not tested here would be lost when it is the
// only one set.
bool is_default(const LaunchOptions& options) {
  return !options.skip_cloud_saves && options.extra_args.empty() && options.env.empty();
}

}  // namespace

LaunchOptions load_launch_options(const settings::Settings& settings, std::string_view slug) {
  const auto section = settings.tail.find(std::string(kGameOptions));
  if (section == settings.tail.end() || !section->second.is_object()) return {};
  const auto entry = section->second.find(slug);
  if (entry == section->second.end()) return {};
  auto read = json::from_json_text<LaunchOptions>(json::value_to_text(*entry));
  if (!read) return {};
  return std::move(*read);
}

// Refused options leave the settings untouched, as the check comes before the first change.
std::expected<void, errors::CommandError> store_launch_options(settings::Settings& settings,
                                                               std::string_view slug,
                                                               const LaunchOptions& options) {
  if (auto valid = validate_launch_options(options); !valid) return valid;
  auto& section = settings.tail[std::string(kGameOptions)];
  // A value of another type under this key is replaced by an empty object, since it can't hold
  // entries by slug.
  if (!section.is_object()) section = nlohmann::json::object();
  if (is_default(options)) {
    // Loading gives defaults for a missing entry, so defaults need none.
    section.erase(std::string(slug));
  } else {
    section[std::string(slug)] = json::to_json_value(options);
  }
  return {};
}

std::expected<void, errors::CommandError> validate_launch_options(const LaunchOptions& options) {
  if (options.extra_args.size() > kMaxExtraArgsBytes)
    return std::unexpected(invalid("The extra arguments are too long."));
  if (auto args = parse_extra_args(options.extra_args); !args)
    return std::unexpected(std::move(args.error()));
  if (options.env.size() > kMaxEnvVars) return std::unexpected(invalid("Too many environment variables."));
  for (const auto& [name, value] : options.env) {
    // The explicit length 2 keeps the NUL in the search set. With "=" allowed, name "A=B" and
    // value "c" would make "A=B=c", which reads as A set to "B=c".
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::unexpected(
          invalid(contracts::debug_quoted(name) + " can't be used as an environment variable name."));
    }
  }
  return {};
}

std::expected<std::vector<std::string>, errors::CommandError> parse_extra_args(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  // Tells an empty argument from no argument: `a '' b` gives three, the middle one empty, while
  // extra blanks add none.
  bool begun = false;
  const auto unclosed = [] {
    return std::unexpected(invalid("The extra arguments have an unclosed quote."));
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, len] = next_char(text, at);
    if (is_white_space(c)) {
      if (begun) args.push_back(std::exchange(current, {}));
      begun = false;
      at += len;
    } else if (c == U'\\') {
      begun = true;
      at += 1;
      if (at < text.size()) {
        const auto [unused, next_len] = next_char(text, at);
        current.append(text.substr(at, next_len));
        at += next_len;
      }
    } else if (c == U'\'') {
      begun = true;
      const auto close = text.find('\'', at + 1);
      if (close == std::string_view::npos) return unclosed();
      // Nothing is special between single quotes, backslashes included.
      current.append(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (c == U'"') {
      begun = true;
      at += 1;
      for (;;) {
        if (at >= text.size()) return unclosed();
        const char d = text[at];
        if (d == '"') {
          at += 1;
          break;
        }
        if (d == '\\') {
          if (at + 1 >= text.size()) return unclosed();
          const char e = text[at + 1];
          // In double quotes a backslash escapes only a quote or another backslash; before any
          // other character it is kept, so `"a\n"` stays `a\n`.
          if (e != '"' && e != '\\') current += '\\';
          current += e;
          at += 2;
        } else {
          current += d;
          at += 1;
        }
      }
    } else {
      begun = true;
      current.append(text.substr(at, len));
      at += len;
    }
  }
  if (begun) args.push_back(std::move(current));
  // Arguments reach a program as C strings, which a NUL would cut short.
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(invalid("The extra arguments contain a NUL character."));
    }
  }
  return args;
}

std::string launch_options_json(const LaunchOptions& options) {
  return json::to_compact_text(options);
}

}  // namespace tarvel::play::options
