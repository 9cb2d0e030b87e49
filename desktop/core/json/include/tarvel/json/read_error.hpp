#pragma once
// The failure of every reader of JSON text (and, without a place, of the readers of parsed values).

#include <cstddef>
#include <expected>
#include <string>

namespace tarvel::json {

/// Why a JSON text (or value) did not read as the wanted record. These texts reach the user word for word.
struct JsonReadError {
  std::string message;
  std::size_t line = 0;    ///< counted from 1; 0 when no place is known (errors from parsed values)
  std::size_t column = 0;  ///< bytes from the start of the line up to and including the byte concerned

  /// The message alone when there is no place, else "{message} at line {line} column {column}".
  std::string text() const;

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, JsonReadError>;

}  // namespace tarvel::json
