#pragma once
// Reading and writing through a raw descriptor, and the system error behind a failed call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace tarvel::folders {

/// The calling thread's errno as an error code of the system category.
std::error_code last_error();

/// Writes all of `bytes` to `fd`, going on after a signal cut a write short. Fails with the system's
/// error, or `errors::IoFailure::WriteZero` for a write that made no progress.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

/// As `write_all`, at `offset` of the file; the descriptor's own position is left where it was.
std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

/// Reads `length` bytes at `offset` of `fd` into `out`, going on after a signal or a short read, and
/// answers how many it got: fewer only where the file ends. The descriptor's own position is left where
/// it was. Fails with the system's error.
std::expected<std::size_t, std::error_code> read_all_at(int fd, char* out, std::size_t length,
                                                        std::uint64_t offset);

}  // namespace tarvel::folders
