#pragma once
// Operating-system I/O errors as the user sees them, and the "io" command error made of one.

#include <string>
#include <system_error>

#include "tarvel/errors/command_error.hpp"

namespace tarvel::errors {

/// I/O failures that the operating system does not number itself; they travel as std::error_code in the
/// category `io_category()`, beside the system's own codes.
enum class IoFailure {
  InvalidUtf8 = 1,  ///< a text file whose bytes are not UTF-8
  WriteZero,        ///< a write that made no progress
  NotAFile,         ///< something other than a plain file where the launcher reads one
  TooLarge,         ///< a file larger than the launcher reads for its kind
};

const std::error_category& io_category();
std::error_code make_error_code(IoFailure failure);

/// The display text of an I/O error: for a system error the system's description followed by
/// " (os error N)", for the other categories their message alone. Cannot fail.
std::string io_error_text(const std::error_code& error);

/// The command error {code "io", message `io_error_text(error)`}.
CommandError io_error(const std::error_code& error);

}  // namespace tarvel::errors

template <>
struct std::is_error_code_enum<tarvel::errors::IoFailure> : std::true_type {};
