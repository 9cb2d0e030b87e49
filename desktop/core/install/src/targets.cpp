#include "targets.hpp"

#include <sys/stat.h>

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

Result<std::filesystem::path> CheckedFolders::target(std::string_view relative, bool create) {
  const auto slash = relative.rfind('/');
  if (slash != std::string_view::npos && real_.contains(std::string(relative.substr(0, slash)))) {
    // The folders were walked before; the path's own rules still hold for every name.
    if (auto rules = safe_path::check_relative(relative); !rules) return std::unexpected(rules.error());
    return root_ / std::string(relative);
  }
  auto found = target_below(root_, relative, create);
  if (!found || slash == std::string_view::npos) return found;
  // Every folder above the target passed the walk; only ones that exist as real folders are remembered.
  struct stat st {};
  if (::lstat(found->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  for (auto at = relative.find('/'); at != std::string_view::npos && at <= slash;
       at = relative.find('/', at + 1))
    real_.emplace(relative.substr(0, at));
  return found;
}

Result<std::filesystem::path> CheckedFolders::inside(std::string_view relative) {
  auto found = checked(relative);
  if (!found) return found;
  struct stat st {};
  if (::lstat(found->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(errors::CoreError::unsafe_path(std::string(relative) + ": crosses a symlink"));
  }
  return found;
}

}  // namespace tarvel::install
