#pragma once
// A fresh folder under the system temporary folder, removed with everything in it on destruction.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::testing {

class TempDir {
 public:
  /// Creates "<temp>/tarvel-test-XXXXXX". Aborts with a message if the folder cannot be made.
  TempDir();
  /// Removes the folder, first making read-only entries writable; failures are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// path() / relative.
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  /// Writes `content` to `relative`, creating parent folders and replacing an older file; returns the
  /// full path. Aborts with a message if the file cannot be written (a broken test setup).
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
  /// Creates the folder `relative` with its parents; returns the full path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;
  /// The bytes of `relative`, or nullopt when it does not exist or cannot be read.
  [[nodiscard]] std::optional<std::string> read(const std::filesystem::path& relative) const;
  [[nodiscard]] bool exists(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

/// The bytes of the file at `path`, or nullopt when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace tarvel::testing
