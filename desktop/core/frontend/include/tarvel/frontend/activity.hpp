#pragma once
// What a launcher self-update must not interrupt. One shared record per process, placed by the shell with
// both counts at zero; the play service and the download queue raise and lower them, the update manager
// reads them before it installs.

#include <atomic>
#include <cstdint>

namespace tarvel::frontend {

/// Any thread, no lock: each count is one atomic.
struct Activity {
  std::atomic<std::uint64_t> running_games{0};
  std::atomic<std::uint64_t> active_downloads{0};
};

}  // namespace tarvel::frontend
