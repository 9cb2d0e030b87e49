#pragma once
// Save archives: the ZIP form in which saves travel to the cloud and sit in local backups. Built into a
// file a block at a time (or in memory, for small ones); read from memory or, a block at a time, from a
// file; blocking work on the calling thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/saves/new_files.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves {

/// The largest archive packed or downloaded: 256 MiB.
inline constexpr std::uint64_t kMaxArchiveBytes = 268'435'456;
/// The most an archive may unpack to: 2 GiB of declared sizes.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2'147'483'648;
/// The most files one archive holds: its entry counts are 16-bit, and 0xFFFF there means a 64-bit
/// archive, which the reader refuses.
inline constexpr std::size_t kMaxEntries = 65'534;
/// The longest entry name taken, in bytes.
inline constexpr std::size_t kMaxEntryName = 1024;

/// What an archive is packed for: a local backup, or the cloud, where only what restore takes may go.
enum class PackFor { Backup, Upload };

/// The scanned files as one archive, in scan order, byte for byte the same for the same files. Fails
/// with "save-too-large" past 256 MiB (checked while copying too), "io" with the system's text when a
/// file cannot be read, "io" with the writer's text when the ZIP format cannot hold it. For an upload
/// also with "save-not-restorable" when the archive couldn't hold every file (more than 65,534) or
/// `unpack_saves` would refuse it for a file's name or for unpacking to more than 2 GiB (by the scan's
/// sizes before packing, and by the packed ones). Held whole in memory: for small saves (the tests' and
/// benchmarks' stores); the launcher packs with `pack_saves_to`.
std::expected<std::string, errors::CommandError> pack_saves(const LocalSaveScan& scan,
                                                            PackFor use = PackFor::Backup);

/// `pack_saves` into the file `fd` (not owned; empty, open for reading and writing), the same bytes
/// written a block at a time, so packing costs a few blocks of memory whatever the save weighs; answers
/// the archive's size. Fails as `pack_saves` does, and with "io" and the system's text when the file
/// can't be written, that error then also kept in `file_error` when given.
std::expected<std::uint64_t, errors::CommandError> pack_saves_to(int fd, const LocalSaveScan& scan,
                                                                 PackFor use = PackFor::Backup,
                                                                 std::error_code* file_error = nullptr);

/// The files of `archive` that the patterns pick, in archive order; one with a part of the launcher's
/// own names (`has_launcher_file_name`) is left out. Every entry is checked first:
/// unsafe names and link entries are refused whether picked or not. Fails with "save-archive-invalid",
/// "The cloud save can't be unpacked: {reason}.".
std::expected<std::vector<UnpackedSaveFile>, errors::CommandError> unpack_saves(
    std::string_view archive, std::span<const std::string> include, std::span<const std::string> exclude);

/// The files of an archive file that the patterns pick, checked as `unpack_saves` checks them, their
/// content read from the file again, a block at a time, as a restore writes them. Owns the file.
class SaveArchive final : public NewSaveFiles {
 public:
  /// Takes the archive file `fd` (closed with the object, or here on failure). Checks every entry as
  /// `unpack_saves` does and inflates every picked one against its CRC-32 and declared size, keeping
  /// none of it. Fails with "save-archive-invalid" as `unpack_saves` does, or "io" when the file can't
  /// be looked at.
  static std::expected<SaveArchive, errors::CommandError> open(int fd, std::span<const std::string> include,
                                                               std::span<const std::string> exclude);
  SaveArchive(SaveArchive&&) noexcept;
  SaveArchive& operator=(SaveArchive&&) noexcept;
  ~SaveArchive() override;

  [[nodiscard]] std::size_t count() const override;
  [[nodiscard]] const std::string& name(std::size_t i) const override;
  /// Inflates file `i` again, checking it as `open` did; "save-archive-invalid" when it no longer does.
  [[nodiscard]] std::expected<void, errors::CommandError> read(
      std::size_t i, const std::function<bool(std::string_view)>& sink) const override;
  /// The picked entries left out for a part of the launcher's own names, in archive order.
  [[nodiscard]] std::span<const std::string> left_out() const override;
  /// Closes the archive file; `read` fails from then on.
  void done_reading() const override;
  /// Keeps only the files `moved` names by index, each under its new name, and leaves the folder's
  /// other files alone when restored (`leaves_others`): files an earlier location put elsewhere.
  void keep_moved(const std::vector<std::pair<std::size_t, std::string>>& moved);
  [[nodiscard]] bool leaves_others() const override;

 private:
  struct Held;
  explicit SaveArchive(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

/// An entry name as stored: UTF-8 (bad sequences as U+FFFD) when `utf8` is set, else code page 437.
std::string decode_entry_name(std::string_view raw, bool utf8);

}  // namespace tarvel::saves
