/*
 * Turns a game's launch description and the player's options into a plan ready to start: program,
 * arguments, working folder and environment. The install folder is made canonical first, because
 * each path from the description is then resolved below it and compared with it. The player's
 * options are checked last, and the first failure ends the work with no plan.
 */
#include "tarvel/play/launch_plan.hpp"

#include <system_error>

namespace tarvel::play {
namespace {

namespace fs = std::filesystem;

errors::CommandError unsafe(std::string_view what) {
  return errors::CommandError::make(
      "unsafe-launch-path",
      "The game's " + std::string(what) + " is outside its install folder, so it wasn't started.");
}

errors::CommandError not_installed(std::string message) {
  return errors::CommandError::make("not-installed", std::move(message));
}

// Joining a drive such as "C:" would replace the root on Windows, so a name like this is refused
// on every platform.
bool has_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// Component by component, so "/games/a" does not count as inside "/games/ab".
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

// `root` must already be canonical, since the containment check compares it with a canonical path.
// An empty `rel` adds nothing and gives the root itself.
std::expected<fs::path, errors::CommandError> resolve_in_install_folder(const fs::path& root,
                                                                        std::string_view rel,
                                                                        std::string_view what) {
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return std::unexpected(unsafe(what));
  }
  if (rel.starts_with('/')) return std::unexpected(unsafe(what));
  fs::path candidate = root;
  std::size_t start = 0;
  bool first = true;
  // Takes one part between slashes per turn: "bin//game" gives "bin", "" and "game", and the empty
  // one is skipped.
  while (start <= rel.size()) {
    const auto end = std::min(rel.find('/', start), rel.size());
    const auto part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Empty and "." parts leave `first` set, so "./C:/x" is still refused.
    if (part == ".." || (first && has_drive_prefix(part))) return std::unexpected(unsafe(what));
    first = false;
    candidate /= fs::path(std::string(part));
  }
  std::error_code ec;
  // Follows symbolic links, so a link inside the folder that points outside it is caught by the
  // check below. It also fails when the path doesn't exist.
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    return std::unexpected(
        not_installed("The game's " + std::string(what) + " is missing; repair the game and try again."));
  }
  if (!lies_under(resolved, root)) return std::unexpected(unsafe(what));
  return resolved;
}

std::expected<LaunchPlan, errors::CommandError> launch_plan(const fs::path& install_folder,
                                                            const contracts::LaunchSpec& launch,
                                                            const options::LaunchOptions& options) {
  std::error_code ec;
  const fs::path root = fs::canonical(install_folder, ec);
  if (ec) return std::unexpected(not_installed("The game's install folder is missing."));
  // An empty name would resolve to the install folder itself.
  if (launch.exe.empty()) return std::unexpected(unsafe("program"));
  auto program = resolve_in_install_folder(root, launch.exe, "program");
  if (!program) return std::unexpected(std::move(program.error()));
  if (!fs::is_regular_file(*program, ec)) {
    return std::unexpected(not_installed("The game's program is missing; repair the game."));
  }
  fs::path working = root;
  if (!launch.working_dir.empty()) {
    auto resolved = resolve_in_install_folder(root, launch.working_dir, "working folder");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    working = std::move(*resolved);
  }
  if (!fs::is_directory(working, ec)) {
    return std::unexpected(not_installed("The game's working folder is missing; repair the game."));
  }
  if (auto valid = options::validate_launch_options(options); !valid)
    return std::unexpected(std::move(valid.error()));
  auto extra = options::parse_extra_args(options.extra_args);
  if (!extra) return std::unexpected(std::move(extra.error()));

  LaunchPlan plan{std::move(*program), launch.args, std::move(working), {}};
  // The player's arguments come after the game's own.
  plan.args.insert(plan.args.end(), extra->begin(), extra->end());
  plan.env.assign(options.env.begin(), options.env.end());
  return plan;
}

}  // namespace tarvel::play
