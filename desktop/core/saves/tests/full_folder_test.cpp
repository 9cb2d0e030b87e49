// The launcher's own folder full while a save goes up: the card says which folder is full, the save
// waits, and the queue pass sends it once there is room. The play folder is a small memory file system
// mounted in a child process's own user and mount namespaces, so the disk really fills.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer.hpp"
#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves {
namespace {

using namespace frontend::outcome;
using test::kGame;

bool write_proc_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

/// In a child process with a memory file system of `bytes` at `where`, runs `body`; its text (empty when
/// every check held) comes back. None when this system gives a test no namespace of its own.
std::optional<std::string> in_small_disk(const std::filesystem::path& where, std::size_t bytes,
                                         const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_proc_text("/proc/self/setgroups", "deny") ||
        !write_proc_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
      said = "no namespace";
    } else {
      said = body();
      if (said.empty()) said = "ok";
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char block[4096];
  for (ssize_t got; (got = ::read(out[0], block, sizeof block)) > 0;) said.append(block, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said == "no namespace") return std::nullopt;
  if (said == "ok") return std::string();
  return said.empty() ? std::string("the child ended without a word") : said;
}

/// Fills the file system of `folder` until no more than `left` bytes are free.
void fill(const std::filesystem::path& folder, std::uint64_t left) {
  std::ofstream filler(folder / "filler", std::ios::binary | std::ios::app);
  const std::string block(4096, 'f');
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return;
    if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize <= left) return;
    filler.write(block.data(), block.size());
    filler.flush();
    if (!filler) return;
  }
}

std::string scrambled_bytes(std::size_t size) {
  std::mt19937 random(118);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A save that doesn't fit in the launcher's folder waits there, its card saying which folder is full,
// also when that folder can't take the card's own word; it goes up at the queue pass once there's room.
TEST(FullFolderTest, AnUploadThatFoundTheLaunchersFolderFullGoesOnceThereIsRoom) {
  testing::FakeClock clock;
  test::FakeStore store;
  const auto client = store.client();
  const testing::TempDir play;
  const testing::TempDir home;
  const auto said = in_small_disk(play.path(), 512 * 1024, [&]() -> std::string {
    std::string failed;
    const auto check = [&](bool held, const std::string& what) {
      if (!held) failed += what + "\n";
      return held;
    };
    SaveSync sync(play.path(), SaveRootFolders{home.path(), home / "Documents", RootStyle::Linux}, "PC",
                  std::make_shared<testing::FakeClockView>(clock), true);
    sync.set_quiet(std::make_shared<test::SteppingQuietClock>());
    SyncState rules;
    rules.rules = records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"*.sav"}, {}}}}};
    rules.platform = "linux-x64";
    if (!check(sync::store_sync_state(sync, kGame, rules).has_value(), "rules stored")) return failed;
    const std::string full = "The launcher's own folder \"" + play.path().string() + "\" is full";

    // Room for the card, none for the archive.
    home.write("Saves/slot.sav", scrambled_bytes(200 * 1024));
    fill(play.path(), 64 * 1024);
    const SyncResult first = sync::sync_after_exit(sync, kGame, client);
    check(!first && first.error().code == "io" && first.error().message.starts_with(full),
          "refused naming the launcher's folder: " + (first ? "uploaded" : first.error().message));
    auto status = build_status(sync, kGame);
    check(status && status->queued_at && status->last_error && status->last_error->starts_with(full),
          "the card says why");
    std::filesystem::remove(play / "filler");
    auto passed = sync::retry_queued(sync, client);
    check(passed.size() == 1 && passed[0].second && std::holds_alternative<Uploaded>(*passed[0].second),
          "the queue pass sends it once there's room");
    check(!sync::load_sync_state(sync, kGame).queued_at, "no longer waiting");

    // No room left at all: not even the waiting mark reaches the disk.
    home.write("Saves/slot.sav", scrambled_bytes(210 * 1024));
    fill(play.path(), 0);
    const SyncResult second = sync::sync_after_exit(sync, kGame, client);
    check(!second && second.error().message.starts_with(full),
          "refused again: " + (second ? "uploaded" : second.error().message));
    status = build_status(sync, kGame);
    check(status && status->queued_at && status->last_error && status->last_error->starts_with(full),
          "the card still says why");
    check(sync::queued_games(sync) == std::vector<std::string>{kGame}, "the save still waits");
    std::filesystem::remove(play / "filler");
    passed = sync::retry_queued(sync, client);
    check(passed.size() == 1 && passed[0].second && std::holds_alternative<Uploaded>(*passed[0].second),
          "sent once there's room");
    const SyncState stored = sync::load_sync_state(sync, kGame);
    check(!stored.queued_at && !stored.last_error, "the card is clear");
    return failed;
  });
  if (!said) GTEST_SKIP() << "no user and mount namespace for a small disk here";
  EXPECT_EQ(*said, "");
  // The store is this process's: only the two sends that found room reached it.
  ASSERT_EQ(store.revisions().size(), 2U);
  const auto files = unpack_saves(store.archive(store.head(kGame, "default")->id), {}, {});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<UnpackedSaveFile>{{"slot.sav", scrambled_bytes(210 * 1024)}}));
}

}  // namespace
}  // namespace tarvel::saves

namespace tarvel::saves {
namespace {

// Files that fit in 256 MiB by their sizes but not as an archive (names, headers, what doesn't compress)
// are refused for what is over: the archive.
TEST(FullFolderTest, ASaveThatFitsButItsArchiveDoesNotSaysSo) {
  const testing::TempDir home;
  const testing::TempDir play;
  std::string block = scrambled_bytes(1 << 20);  // repeats farther apart than deflate looks back
  {
    std::ofstream file(home / "slot.sav", std::ios::binary);
    for (int i = 0; i < 256; ++i) file.write(block.data(), i < 255 ? block.size() : block.size() - 1024);
  }
  block.clear();
  const auto scan = scan_save_folder(home.path(), {}, {});
  ASSERT_TRUE(scan);
  const int fd = ::open(play.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto packed = pack_saves_to(fd, *scan, PackFor::Upload);
  ::close(fd);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error(),
            errors::CommandError::make("save-too-large",
                                       "The save files come to 255.9 MiB, but packed as a cloud save they're "
                                       "bigger than the 256 MiB it can hold."));
}

}  // namespace
}  // namespace tarvel::saves
