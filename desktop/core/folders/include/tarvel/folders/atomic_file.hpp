#pragma once
// The one way a file of the launcher reaches the disk: a hidden temporary file beside the target,
// flushed, then renamed over it, so a reader sees the whole old file or the whole new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace tarvel::folders {

/// What a link standing in place of the folder a file goes into means. In the user's own data folder it is
/// the user's choice (a sub-folder moved to another disk and linked back) and is followed; in a library or
/// game folder, whose contents anyone with the game's files may shape, it is refused.
enum class FolderLink { Follow, Refuse };

/// Replaces the file at `target` with exactly `bytes`. Missing folders on the way are created with mode
/// 0700 (as `create_private_folders` does for the target's folder, with `link`); whatever stands at the
/// temporary name ".<name>.tmp-<pid>-<n>" is removed, never followed, and the temporary file is created new
/// (exclusive, not through a link) with mode 0600 and close-on-exec, written in full, flushed and renamed
/// over `target`; a link at `target` itself is replaced, not followed. On failure the error of the first
/// failing step (folder creation, create, write, flush, close, rename) is returned unchanged, the temporary
/// file is removed and `target` is untouched. Takes no lock; may run on any thread.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       FolderLink link = FolderLink::Follow);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes,
                                                       FolderLink link = FolderLink::Follow);

/// Hands the next piece of a file's bytes to the file being written.
using PutBytes = std::function<std::expected<void, std::error_code>(std::string_view)>;

/// `write_file_atomic` for a file too large to hold whole in memory: `produce` makes the bytes and hands
/// them to the `PutBytes` it gets, a piece at a time, in order. A failure of a put, or one `produce`
/// returns, ends the write as any failure above does (the temporary file removed, `target` untouched).
std::expected<void, std::error_code> write_file_atomic_by(
    const std::filesystem::path& target,
    const std::function<std::expected<void, std::error_code>(const PutBytes&)>& produce,
    FolderLink link = FolderLink::Follow);

/// `write_file_atomic_by` for a producer that writes the temporary file through its descriptor itself
/// (open for reading and writing, empty): it may write at any offset and read back what it wrote.
std::expected<void, std::error_code> write_file_atomic_to(
    const std::filesystem::path& target,
    const std::function<std::expected<void, std::error_code>(int fd)>& produce,
    FolderLink link = FolderLink::Follow);

/// Creates `folder` and every missing folder above it with mode 0700; existing folders are fine. Folders
/// above `folder` may be links to folders; so may `folder` itself with `FolderLink::Follow`, while with
/// `FolderLink::Refuse` a link there fails with ELOOP and is left as it is. Fails with the system's error,
/// for example ENOTDIR when a file stands where a folder should be.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder,
                                                            FolderLink link = FolderLink::Follow);

/// Moves a damaged file (or whatever stands at `path`) to `path` + ".bad-" + `now_ms`, adding "-1", "-2", …
/// when that name is taken (by anything, a link included: it is never replaced), so no earlier copy is
/// lost. Answers the name it now has; nothing at `path` is success with an empty path. Fails with the
/// system's error of the rename.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::int64_t now_ms);

/// The temporary file that `write_file_atomic` uses for `target` in process `pid` with counter value
/// `counter`: the target's folder ("." when it has none) joined with "." + name + ".tmp-" + pid + "-" +
/// counter, name being the target's final component ("file" when it has none).
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target, long pid,
                                            std::uint64_t counter);

/// The process id in the name of one of `write_file_atomic`'s temporary files (a final component of the
/// form above); none for any other name.
std::optional<long> atomic_temporary_writer(std::string_view file_name);

/// The final component of the target whose temporary file `file_name` is (a name of the form above);
/// none for any other name.
std::optional<std::string_view> atomic_temporary_target(std::string_view file_name);

/// Removes from `folder` the temporary files `write_file_atomic` left when its process ended between
/// creating and renaming them (a crash or a kill). A temporary of a process that still runs, this one
/// included, stays: its write may be under way. Only regular files directly in `folder` are removed; a
/// `folder` that is a link is entered only with `FolderLink::Follow`. Best effort: a missing folder or a
/// failing removal is ignored.
void remove_ended_temporaries(const std::filesystem::path& folder, FolderLink link = FolderLink::Follow);

/// `remove_ended_temporaries` for `root` and every folder below it (links are not followed).
void remove_ended_temporaries_below(const std::filesystem::path& root);

/// The counter value the next `write_file_atomic` that gets past folder creation will use. The counter
/// is process-wide, starts at 0 and is used up by failed calls too.
std::uint64_t peek_atomic_counter();

}  // namespace tarvel::folders
