#include "tarvel/saves/save_folder.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {
namespace {

// The fingerprint of a scan without files: the SHA-256 of no input.
constexpr std::string_view kNoFilesFingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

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
      "back.");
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
