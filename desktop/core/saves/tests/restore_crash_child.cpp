// Runs one save restore for the crash tests:
// `restore_crash_child <store url> <play folder> <home> <flow> <step> [<failed step>]` with flow "launch"
// (the sync before a launch), "keep-cloud", "keep-both", "backup:<id>" (restoring a local backup) or
// "upload" (the sync after play sends the saves up, then they are backed up as before a restore).
// Step `failed step`, if given, fails as a failed call would. Before step `step` of the restore it says
// "step <n>" and waits on its input, where the test kills it; without a stop it ends with "done <steps>"
// or "error <message>", then "memory <VmRSS at its start> <VmHWM at its end>" in KiB.
// With TARVEL_TEST_RENAMEAT2_ERRNO=<n> in its environment, every renameat2 call fails with errno n, as on
// a system or a file system that has no such call or flag.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "tarvel/api/client.hpp"
#include "tarvel/clock/clock.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/process.hpp"

namespace {

using namespace tarvel;

constexpr const char* kGame = "game";

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// renameat2 answers `error`, through a seccomp filter of this process.
bool refuse_renameat2(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string rss_at_start = std::to_string(testing::status_kib("VmRSS:"));
  if (const char* error = std::getenv("TARVEL_TEST_RENAMEAT2_ERRNO");
      error != nullptr && !refuse_renameat2(std::atoi(error))) {
    say("error seccomp");
    return 2;
  }
  if (argc != 6 && argc != 7) {
    say("error usage");
    return 2;
  }
  saves::SaveSync sync(argv[2], saves::SaveRootFolders{argv[3], std::string(argv[3]) + "/Documents"},
                       "Child-PC", clock::system_clock(), true);
  sync.set_quiet(saves::test::saves_left_alone());
  const std::string flow = argv[4];
  const auto stop_at = std::strtoull(argv[5], nullptr, 10);
  const std::optional<std::uint64_t> fail_at =
      argc == 7 ? std::optional(std::strtoull(argv[6], nullptr, 10)) : std::nullopt;
  std::uint64_t steps = 0;
  sync.set_restore_observer([&](std::uint64_t done) -> std::error_code {
    steps = done + 1;
    if (done == fail_at) return std::make_error_code(std::errc::io_error);
    if (done != stop_at) return {};
    say("step " + std::to_string(done));
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // The test went away without killing us: end without finishing the restore.
    ::_exit(3);
  });

  const auto client = tarvel::saves::test::store_client(argv[1]);
  std::optional<errors::CommandError> failed;
  if (flow == "launch") {
    auto result = saves::sync::sync_before_launch(sync, kGame, client);
    if (!result) failed = result.error();
  } else if (flow == "keep-cloud" || flow == "keep-both") {
    auto result = saves::resolve_conflict(
        sync, kGame, client,
        flow == "keep-cloud" ? saves::Resolution::KeepCloud : saves::Resolution::KeepBoth);
    if (!result) failed = result.error();
  } else if (flow.starts_with("backup:")) {
    saves::SyncLock::Guard guard = sync.lock_for_user();
    auto result = saves::restore_backup_held(sync, kGame, flow.substr(7));
    if (!result) failed = result.error();
  } else if (flow == "upload") {
    auto result = saves::sync::sync_after_exit(sync, kGame, client);
    if (!result) {
      failed = result.error();
    } else if (!std::holds_alternative<frontend::outcome::Uploaded>(*result)) {
      failed = errors::CommandError::from_texts("test", "not uploaded");
    } else {
      saves::SyncLock::Guard guard = sync.lock_for_user();
      const std::vector<std::string> include{"**/*.sav"};
      auto scan = saves::scan_save_folder(std::string(argv[3]) + "/Saves", include, {});
      if (!scan) {
        failed = scan.error();
      } else if (auto backup = saves::create_save_backup(saves::backups_folder(argv[2], kGame), *scan,
                                                         saves::BackupReason::BeforeRestore, 1);
                 !backup || !*backup) {
        failed = backup ? errors::CommandError::from_texts("test", "nothing backed up") : backup.error();
      }
    }
  } else {
    say("error flow");
    return 2;
  }
  say(failed ? "error " + failed->message : "done " + std::to_string(steps));
  say("memory " + rss_at_start + " " + std::to_string(testing::status_kib("VmHWM:")));
  return failed ? 1 : 0;
}
