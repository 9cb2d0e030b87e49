#pragma once
// Things that are not plain files, planted where the launcher reads one, and a way to run the code that
// reads them without the test hanging when that code waits on one for ever.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

namespace tarvel::testing {

enum class OddFile {
  Fifo,     ///< a FIFO no process writes to: an open that waits for a writer never returns
  DevZero,  ///< a link to /dev/zero: a read to its end never ends
};

std::string_view odd_file_name(OddFile kind);
inline void PrintTo(OddFile kind, std::ostream* out) {
  *out << odd_file_name(kind);
}

/// Plants `kind` at `at` (its folders made, whatever stood there removed). Aborts when it can't.
void plant_odd_file(const std::filesystem::path& at, OddFile kind);

/// Runs `subject` on a thread of its own and answers whether it ended within a minute (a safety net on a
/// busy machine, not a measure). When it has not, a FIFO at `fifo` is opened for writing and closed
/// again, so a reader waiting on it gets its end and the thread is joined; a subject held otherwise is
/// left running detached.
bool ends_without_waiting_on(const std::function<void()>& subject, const std::filesystem::path& fifo = {});

}  // namespace tarvel::testing
