#include "targets.hpp"

#include <string>

namespace tarvel::install {

std::vector<std::string_view> split_relative(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

namespace {

// The whole path is checked too, not only its parent, so a last name such as ".." never reaches a rename.
Result<std::filesystem::path> target_below(const std::filesystem::path& game_dir, std::string_view relative,
                                           bool create_parents) {
  if (auto rules = safe_path::check_relative(relative); !rules) return std::unexpected(rules.error());
  const auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    if (auto real = safe_path::check_real_dir(game_dir); !real) return std::unexpected(real.error());
    return game_dir / std::string(relative);
  }
  const auto parent_part = relative.substr(0, slash);
  auto parent = create_parents ? safe_path::create_dir_inside(game_dir, parent_part)
                               : safe_path::check_inside(game_dir, parent_part);
  if (!parent) return std::unexpected(parent.error());
  return *parent / std::string(relative.substr(slash + 1));
}

}  // namespace

Result<std::filesystem::path> checked_target(const std::filesystem::path& game_dir,
                                             std::string_view relative) {
  return target_below(game_dir, relative, false);
}

Result<std::filesystem::path> prepared_target(const std::filesystem::path& game_dir,
                                              std::string_view relative) {
  return target_below(game_dir, relative, true);
}

Result<std::filesystem::path> staged_target(const std::filesystem::path& game_dir, std::string_view staged) {
  return safe_path::check_inside(game_dir / kTarvelDir, staged);
}

}  // namespace tarvel::install
