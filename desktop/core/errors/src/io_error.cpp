/*
 * Defines an error category for the launcher's own I/O failures, so they travel as std::error_code
 * beside system errors and one formatter turns both into text.
 */
#include "tarvel/errors/io_error.hpp"

#include <string>

namespace tarvel::errors {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarvel-io"; }
  std::string message(int value) const override {
    switch (static_cast<IoFailure>(value)) {
      case IoFailure::InvalidUtf8:
        return "stream did not contain valid UTF-8";
      case IoFailure::WriteZero:
        return "failed to write whole buffer";
      case IoFailure::NotAFile:
        return "not a plain file";
      case IoFailure::TooLarge:
        return "the file is too large";
    }
    return "unknown I/O failure";
  }
};

}  // namespace

// Categories compare by address, so every code must refer to this one instance, which is built on
// first use.
const std::error_category& io_category() {
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoFailure failure) {
  return {static_cast<int>(failure), io_category()};
}

std::string io_error_text(const std::error_code& error) {
  // The number is shown only for these two; in other categories it is just their own internal
  // numbering.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

CommandError io_error(const std::error_code& error) {
  return CommandError{"io", io_error_text(error)};
}

}  // namespace tarvel::errors
