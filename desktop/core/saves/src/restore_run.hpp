#pragma once
// One restore, run or settled from its journal, and the pieces its stages share. Each stage lives in a
// file of its own: the journal and its versions (restore_journal.cpp), staging (restore_stage.cpp),
// settling and undoing (restore_settle.cpp), giving up (restore_give_up.cpp), and what a restore leaves
// behind (restore_leftovers.cpp); restore.cpp runs one.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/folders/entries.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/saves/new_files.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/saves/sync.hpp"

namespace tarvel::saves::restoring {

namespace fs = std::filesystem;
using Done = std::expected<void, errors::CommandError>;
using folders::entry_kind;
using folders::last_error;
using folders::sync_dir;
using Kind = folders::EntryKind;

inline constexpr std::string_view kOwnPrefix = ".tarvel-restore-";

// Files and folders on the way (restore.cpp).
errors::CommandError left_as_they_were(const std::string& reason);
std::string failed_at(const fs::path& path, const std::error_code& error);
std::expected<bool, std::error_code> present(const fs::path& path);
std::error_code rename_if_free(const fs::path& from, const fs::path& to);
bool is_dir_following(const fs::path& path);
bool below_or_at(const fs::path& path, const fs::path& top);

// The journal and its versions (restore_journal.cpp).
bool sane(const RestoreJournal& j);
std::optional<std::string> misfit(const RestoreJournal& j, const fs::path& root,
                                  const LocalSaveLocation& location);
errors::CommandError newer_restore();
std::expected<RestoreRecovery, errors::CommandError> set_aside(const SaveSync& sync,
                                                               std::string_view game_slug,
                                                               const fs::path& path, const std::string& why);
// Ends the journal at `path` as `journal` says (its `ended_away` or `kept_fingerprint` set): written so,
// then set aside, where it stays the record of what the restore left in its folder until that is tidied
// (`settle_leftovers`). The game's `last_error` says `words`.
std::expected<RestoreRecovery, errors::CommandError> end_journal(const SaveSync& sync,
                                                                 std::string_view game_slug,
                                                                 const fs::path& path,
                                                                 const RestoreJournal& journal,
                                                                 const std::string& words);
// The journals set aside beside the game's journal ("<slug>.json.bad-<ms>"), by path; every game's
// with an empty slug.
std::vector<fs::path> set_aside_journals(const fs::path& play_folder, std::string_view game_slug);

// Settling (restore_settle.cpp).
errors::CommandError out_of_reach(const fs::path& root, const std::string& why);
std::expected<fs::path, errors::CommandError> root_now(const fs::path& root);

// Staging (restore_stage.cpp).
std::expected<std::vector<std::size_t>, errors::CommandError> plan(RestoreJournal& j,
                                                                   const LocalSaveScan& scan,
                                                                   const NewSaveFiles& files);

// Leftovers (restore_leftovers.cpp).
void drop_journal_temporaries(const fs::path& play_folder, std::string_view game_slug);
// Marks in `root` that no journal or record names. Looks only; none while a journal can't be read.
std::vector<std::string> stray_marks(const fs::path& play_folder, const fs::path& root);
// Once no journal of the game waits: what ended restores left in the game's save folder is tidied by
// their records, and marks no journal or record names go. Best effort; a record stays until its folder
// is tidied.
void settle_leftovers(const SaveSync& sync, std::string_view game_slug);

// One restore, run or settled from its journal. Every step that changes the disk is counted and first
// offered to the sync's observer.
class Restore {
 public:
  Restore(const SaveSync& sync, std::string_view game_slug, RestoreJournal journal,
          std::string before_fingerprint = {})
      : sync_(sync),
        slug_(game_slug),
        j_(std::move(journal)),
        root_(j_.root),
        before_(std::move(before_fingerprint)) {}

  [[nodiscard]] const RestoreJournal& journal() const { return j_; }
  // A restore settled from a record set aside: its journal is that record.
  void keep_journal_at(fs::path path) { journal_at_ = std::move(path); }

  Done run(const NewSaveFiles& files, const std::vector<std::size_t>& picked, SyncState* then);
  std::expected<RestoreRecovery, errors::CommandError> settle();
  // `settle` where its folder is known to be in sight.
  std::expected<RestoreRecovery, errors::CommandError> settle_here();

  // Where the restore's folder is now: in sight; away (its drive not mounted, or it can't be read),
  // `why` then saying so; or gone from the disk it was on (deleted, or made again), and with it all the
  // restore changed. `known` is the file system the game's folder was last seen on, for a journal that
  // didn't note its own.
  enum class Sight { Here, Away, Gone };
  [[nodiscard]] Sight sight(const std::optional<FolderIdentity>& known,
                            std::optional<errors::CommandError>& why) const;

  void drop_empty_leftovers();
  [[nodiscard]] bool carries_own_files() const;
  // Tidies, from a record, what an ended restore left in its folder (restore_leftovers.cpp).
  Done tidy();

 private:
  std::error_code step_error();
  // Past the commit `forward` may have moved files, and only then are files set aside this restore's.
  [[nodiscard]] bool past_commit() const { return j_.committed || j_.undoing; }
  [[nodiscard]] std::optional<errors::CommandError> out_of_sight() const;

  [[nodiscard]] std::string own_name(char letter, std::size_t index) const {
    return std::string(kOwnPrefix) + std::to_string(j_.id) + "-" + letter + std::to_string(index);
  }
  [[nodiscard]] fs::path marker() const {
    return root_ / own_name('m', static_cast<std::size_t>(j_.mark_number));
  }
  [[nodiscard]] fs::path target(std::size_t i) const { return root_ / j_.writes[i].path; }
  [[nodiscard]] fs::path staged(std::size_t i) const {
    if (const auto in = in_staged_folder(j_.writes[i].path)) return *in;
    return target(i).parent_path() / own_name('n', i);
  }
  [[nodiscard]] bool moves_with_folder(std::size_t i) const {
    return in_staged_folder(j_.writes[i].path).has_value();
  }
  [[nodiscard]] fs::path aside(std::size_t i) const { return target(i).parent_path() / own_name('o', i); }
  [[nodiscard]] fs::path removed(std::size_t r) const { return root_ / j_.removes[r]; }
  [[nodiscard]] fs::path removed_aside(std::size_t r) const {
    return removed(r).parent_path() / own_name('r', r);
  }

  // A folder staged whole: where it is made, and where it goes at the commit.
  struct StagedFolder {
    fs::path hidden;
    fs::path place;
  };

  [[nodiscard]] const std::map<std::string, StagedFolder>& staged_folders() const;
  [[nodiscard]] std::optional<fs::path> in_staged_folder(const std::string& path) const;
  [[nodiscard]] fs::path made_at(const fs::path& dir) const;
  [[nodiscard]] std::vector<fs::path> probe_dirs() const;
  [[nodiscard]] const std::set<fs::path>& changed_dirs() const;
  Done flush();
  std::error_code sync_changed_dirs() const;

  [[nodiscard]] fs::path journal_path() const {
    return journal_at_.empty() ? restore_journal_path(sync_.folder(), slug_) : journal_at_;
  }
  Done write_journal();
  [[nodiscard]] std::vector<fs::path> root_chain() const;
  Done mark();
  void unmark(bool undone);
  Done remove_journal();
  Done stage(const NewSaveFiles& files, const std::vector<std::size_t>& picked);
  Done forward();
  Done record_undo();
  Done undo();
  Done undo_after(const errors::CommandError& error);
  [[nodiscard]] bool as_before() const;
  Done finish(SyncState* then);
  [[nodiscard]] std::expected<std::string, errors::CommandError> fingerprint_now();
  [[nodiscard]] bool finishing_began() const;
  [[nodiscard]] std::expected<bool, std::error_code> changed_since_end() const;
  Done keep_players_files();

  // A file this run wrote: its name and size, and its content's SHA-256 as it went to the disk.
  struct Written {
    std::string path;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> content{};
  };

  const SaveSync& sync_;
  std::string slug_;
  RestoreJournal j_;
  fs::path root_;
  std::string before_;  // the scanned saves' fingerprint before a restore run here; empty when settling
  std::uint64_t steps_ = 0;
  std::vector<Written> written_;  // filled by `stage`, one per write once all are staged
  mutable std::optional<std::set<fs::path>> changed_dirs_;
  mutable std::optional<std::map<std::string, StagedFolder>> staged_folders_;
  fs::path journal_at_;  // empty: the game's journal
};

// The folder was moved (to another drive, a link left at its path): the restore's own files went with it,
// and it is settled where they are now. `root` is the location's root as a scan resolves it.
void follow_move(const SaveSync& sync, std::string_view game_slug, RestoreJournal& journal,
                 const fs::path& root);

}  // namespace tarvel::saves::restoring
