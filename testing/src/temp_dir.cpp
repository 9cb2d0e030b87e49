/*
 * Gives a test its own folder, with helpers to fill and inspect it, and removes it on destruction.
 * Set-up failures abort through `detail::fatal`, while reads report a missing file as nullopt and
 * clean-up ignores errors.
 */
#include "tarvel/testing/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "stream.hpp"

namespace tarvel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  std::string pattern = ((error ? fs::path("/tmp") : base) / "tarvel-test-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    detail::fatal("cannot create a temporary folder under " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // A test may have taken write or search rights away; give them back so everything can go.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Runs before the iterator steps into the folder, which needs these rights. Links are left out
    // because changing their permissions would reach targets outside.
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
  const fs::path full = path_ / relative;
  std::error_code error;
  fs::create_directories(full.parent_path(), error);
  std::ofstream file(full, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  file.close();
  // Checked after `close`, which flushes, so a full disk shows up too. A parent folder that could
  // not be made also ends here, as the open fails.
  if (!file) detail::fatal("cannot write the test file " + full.string());
  return full;
}

fs::path TempDir::make_dir(const fs::path& relative) const {
  const fs::path full = path_ / relative;
  std::error_code error;
  fs::create_directories(full, error);
  if (error) detail::fatal("cannot create the test folder " + full.string());
  return full;
}

std::optional<std::string> TempDir::read(const fs::path& relative) const {
  return read_file(path_ / relative);
}

bool TempDir::exists(const fs::path& relative) const {
  std::error_code error;
  // Looks at the link itself, so a dangling symlink counts as existing.
  return fs::exists(fs::symlink_status(path_ / relative, error));
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  // Tests `file`, not `content`: an empty file sets the fail bit on `content` but should still
  // give an empty string.
  if (file.bad()) return std::nullopt;
  return std::move(content).str();
}

}  // namespace tarvel::testing
