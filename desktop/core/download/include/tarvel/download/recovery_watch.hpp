#pragma once
// What the start's recovery tells as it goes, so the queue can say which games wait for it.

#include <filesystem>
#include <functional>
#include <vector>

namespace tarvel::download {

/// Either may be empty. Both are called on the recovery's thread, without the queue's lock.
struct RecoveryWatch {
  /// The game folders holding an interrupted swap, once, before the first of them is settled.
  std::function<void(std::vector<std::filesystem::path>)> found;
  /// A folder of that list the recovery has passed: settled, or left to the process that owns it.
  std::function<void(const std::filesystem::path&)> passed;
};

}  // namespace tarvel::download
