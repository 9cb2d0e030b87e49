#include "tarvel/saves/save_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"

#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {
namespace {

// The fingerprint of a scan without files: the SHA-256 of no input.
constexpr std::string_view kNoFilesFingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

constexpr std::string_view kMarkPrefix = ".tarvel-folder-";

std::filesystem::path mark_path(const std::filesystem::path& root, std::string_view game_slug) {
  return root / (std::string(kMarkPrefix) + std::string(game_slug));
}

}  // namespace

bool is_folder_mark_name(std::string_view name) {
  if (const auto target = folders::atomic_temporary_target(name)) name = *target;
  return name.starts_with(kMarkPrefix);
}

std::optional<std::string> read_folder_mark(const std::filesystem::path& root, std::string_view game_slug) {
  const std::filesystem::path mark = mark_path(root, game_slug);
  struct stat info {};
  if (lstat(mark.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto text = folders::read_file(mark, 256);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<std::string, errors::CommandError> write_folder_mark(const std::filesystem::path& root,
                                                                   std::string_view game_slug) {
  // Only told apart from other folders' marks, never guessed at: a random id is plenty.
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = random();
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    append_hex(bytes, id);
  }
  if (auto written = folders::write_file_atomic(mark_path(root, game_slug), id); !written)
    return std::unexpected(errors::io_error(written.error()));
  return id;
}

bool save_folder_present(const std::filesystem::path& root) {
  struct stat info {};
  // stat follows a link: one that leads to a folder is the folder the scan walks.
  return stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool synced_with_files(const SyncState& state) {
  return state.synced_fingerprint && *state.synced_fingerprint != kNoFilesFingerprint;
}

SaveFolder save_folder_state(bool present, const SyncState& state, const LocalSaveScan& scan) {
  if (!synced_with_files(state)) return SaveFolder::Present;
  if (!present) return SaveFolder::Missing;
  return scan.files.empty() ? SaveFolder::Emptied : SaveFolder::Present;
}

errors::CommandError save_folder_missing() {
  return errors::CommandError::from_texts(
      "save-folder-missing",
      "The save folder isn't there, so nothing was uploaded or downloaded; the saves sync again once it's "
      "back. If it's gone for good, the saves the game makes next in its place are put to you beside the "
      "cloud save, if there is one.");
}

errors::CommandError save_folder_emptied() {
  return errors::CommandError::from_texts(
      "save-folder-emptied",
      "The save folder is empty but held saves before, so nothing was uploaded or downloaded; the saves "
      "sync again once they're back.");
}

std::optional<errors::CommandError> save_folder_error(SaveFolder folder) {
  switch (folder) {
    case SaveFolder::Present:
      return std::nullopt;
    case SaveFolder::Missing:
      return save_folder_missing();
    case SaveFolder::Emptied:
      return save_folder_emptied();
  }
  return std::nullopt;
}

bool known_files(const SyncState& state, const LocalSaveScan& scan) {
  if (!local_changed(state, scan) || state.queued_fingerprint == scan.fingerprint) return true;
  if (!state.pending_uploads) return false;
  return std::ranges::any_of(*state.pending_uploads, [&](const PendingUpload& upload) {
    return !upload.slot && upload.fingerprint == scan.fingerprint;
  });
}

bool replaces_with_nothing(const LocalSaveScan& scan, const NewSaveFiles& files) {
  return files.count() == 0 && !scan.files.empty();
}

}  // namespace tarvel::saves
