/*
 * Builds command errors from a code word, which is copied, and a message that is either moved in
 * or copied.
 */
#include "tarvel/errors/command_error.hpp"

namespace tarvel::errors {

CommandError CommandError::make(std::string_view code, std::string message) {
  return CommandError{std::string(code), std::move(message)};
}

CommandError CommandError::from_texts(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message)};
}

}  // namespace tarvel::errors
