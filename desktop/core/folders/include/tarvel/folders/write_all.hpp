#pragma once
// Writing through a raw descriptor, and the system error behind a failed call.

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

}  // namespace tarvel::folders
