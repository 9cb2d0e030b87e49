#pragma once
// The new files a restore writes: their names, and their content handed over piece by piece, so a file
// of any size passes through a few blocks of memory on its way to the disk.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves {

class NewSaveFiles {
 public:
  virtual ~NewSaveFiles() = default;
  [[nodiscard]] virtual std::size_t count() const = 0;
  /// The checked relative path of file `i`.
  [[nodiscard]] virtual const std::string& name(std::size_t i) const = 0;
  /// Hands file `i`'s content to `sink` piece by piece; stops, and succeeds, once `sink` answers false
  /// (the sink knows why). Fails with the source's own error (an archive whose entry doesn't check out).
  [[nodiscard]] virtual std::expected<void, errors::CommandError> read(
      std::size_t i, const std::function<bool(std::string_view)>& sink) const = 0;
  /// Names the source held but leaves out, being the launcher's own: for the caller to tell.
  [[nodiscard]] virtual std::span<const std::string> left_out() const { return {}; }
  /// Called once every file was read: what holds their content may go (a downloaded archive's file, so
  /// its bytes are never written out to the disk along with the new files).
  virtual void done_reading() const {}
  /// Whether the restore takes away only the files these replace, leaving the others: a save made
  /// under other save rules covers no more than what it brings.
  [[nodiscard]] virtual bool leaves_others() const { return false; }
};

/// Files already in memory.
class HeldSaveFiles final : public NewSaveFiles {
 public:
  explicit HeldSaveFiles(std::span<const UnpackedSaveFile> files) : files_(files) {}
  [[nodiscard]] std::size_t count() const override { return files_.size(); }
  [[nodiscard]] const std::string& name(std::size_t i) const override { return files_[i].name; }
  [[nodiscard]] std::expected<void, errors::CommandError> read(
      std::size_t i, const std::function<bool(std::string_view)>& sink) const override {
    if (!files_[i].bytes.empty()) (void)sink(files_[i].bytes);
    return {};
  }

 private:
  std::span<const UnpackedSaveFile> files_;
};

}  // namespace tarvel::saves
