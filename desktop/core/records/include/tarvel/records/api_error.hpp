#pragma once
// The bodies of failed answers: the server's error, and the conflict answer of a save commit.

#include <string>

#include "tarvel/json/record.hpp"
#include "tarvel/records/saves.hpp"

namespace tarvel::records {

struct ApiErrorBody {
  std::string code;     ///< lower-case hyphenated, e.g. "save-conflict"
  std::string message;  ///< the server's sentence for the user
  friend bool operator==(const ApiErrorBody&, const ApiErrorBody&) = default;
};
constexpr auto describe(json::Tag<ApiErrorBody>) {
  using json::field;
  return json::record<ApiErrorBody>("ApiErrorBody", field<&ApiErrorBody::code>("code"),
                                    field<&ApiErrorBody::message>("message"));
}

struct ApiError {
  ApiErrorBody error;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};
constexpr auto describe(json::Tag<ApiError>) {
  return json::record<ApiError>("ApiError", json::field<&ApiError::error>("error"));
}

struct SaveConflictHead {
  SaveRevision head;  ///< the slot's current head on the server
  friend bool operator==(const SaveConflictHead&, const SaveConflictHead&) = default;
};
constexpr auto describe(json::Tag<SaveConflictHead>) {
  return json::record<SaveConflictHead>("SaveConflictHead", json::field<&SaveConflictHead::head>("head"));
}

/// The 409 answer of a save commit; a save conflict only when `error.code` is "save-conflict".
struct SaveConflict {
  ApiErrorBody error;
  SaveConflictHead conflict;
  friend bool operator==(const SaveConflict&, const SaveConflict&) = default;
};
constexpr auto describe(json::Tag<SaveConflict>) {
  using json::field;
  return json::record<SaveConflict>("SaveConflict", field<&SaveConflict::error>("error"),
                                    field<&SaveConflict::conflict>("conflict"));
}

}  // namespace tarvel::records
