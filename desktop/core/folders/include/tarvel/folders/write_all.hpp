#pragma once
// Writing through a raw descriptor, and the system error behind a failed call.

#include <expected>
#include <string_view>
#include <system_error>

namespace tarvel::folders {

/// The calling thread's errno as an error code of the system category.
std::error_code last_error();

/// Writes all of `bytes` to `fd`, going on after a signal cut a write short. Fails with the system's
/// error, or `errors::IoFailure::WriteZero` for a write that made no progress.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace tarvel::folders
