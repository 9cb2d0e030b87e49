#pragma once
// Checks shared by the job and the assembly of its staging area.

#include <sys/stat.h>

#include <cerrno>

#include "tarvel/folders/write_all.hpp"
#include "tarvel/install/apply.hpp"

namespace tarvel::install::apply {

/// The stop (pause or cancel) the job was asked for, as the error that ends it.
inline Result<void> control_check(const download::JobControl& control) {
  if (auto stop = control.stop_error()) return std::unexpected(std::move(*stop));
  return {};
}

/// One folder of the way to staging, created when missing and never a link.
inline Result<void> real_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(errors::CoreError::io(folders::last_error()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errors::CoreError::io(folders::last_error()));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(errors::CoreError::unsafe_path(path.string() + " is a symlink"));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(errors::CoreError::unsafe_path(path.string() + " is not a folder"));
  return {};
}

}  // namespace tarvel::install::apply
