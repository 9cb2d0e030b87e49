/*
 * Carries the cloud-save exchange with the store as plain structs, each with a describe overload
 * that ties its members to their JSON names and fixes their order in the array form. Slots show
 * the revision they hold, an upload request names the revision it builds on, and its answer gives
 * the address for the archive. Digests, times and addresses are plain texts here, so their format
 * has to be checked by the code that uses them.
 */
#pragma once
// Cloud-save records: revisions, slots, the upload request and its answer, the download link.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/json/record.hpp"

namespace tarvel::records {

/// A committed cloud-save revision.
struct SaveRevision {
  std::string id;
  std::string slot;
  // May be null or absent in an object; the array form still needs the null between slot and
  // sha256.
  std::optional<std::string> parent_id;
  // Reading accepts a text of any length or alphabet, so "x" passes as well as 64 hex digits.
  std::string sha256;
  std::uint64_t size = 0;
  std::string device_name;
  std::string created_at;
  friend bool operator==(const SaveRevision&, const SaveRevision&) = default;
};
constexpr auto describe(json::Tag<SaveRevision>) {
  using json::field;
  using R = SaveRevision;
  return json::record<R>("SaveRevision", field<&R::id>("id"), field<&R::slot>("slot"),
                         field<&R::parent_id>("parentId"), field<&R::sha256>("sha256"),
                         field<&R::size>("size"), field<&R::device_name>("deviceName"),
                         field<&R::created_at>("createdAt"));
}

/// One save slot of a game and the revision it holds.
struct SaveSlot {
  std::string slot;
  // None means the slot exists but holds no revision, as in ["extra",null].
  std::optional<SaveRevision> head;
  friend bool operator==(const SaveSlot&, const SaveSlot&) = default;
};
constexpr auto describe(json::Tag<SaveSlot>) {
  using json::field;
  return json::record<SaveSlot>("SaveSlot", field<&SaveSlot::slot>("slot"), field<&SaveSlot::head>("head"));
}

/// GET games/{slug}/saves.
struct SaveSlotsResponse {
  std::vector<SaveSlot> slots;
  friend bool operator==(const SaveSlotsResponse&, const SaveSlotsResponse&) = default;
};
constexpr auto describe(json::Tag<SaveSlotsResponse>) {
  return json::record<SaveSlotsResponse>("SaveSlotsResponse",
                                         json::field<&SaveSlotsResponse::slots>("slots"));
}

/// The body of POST games/{slug}/saves/{slot}/uploads.
struct SaveUploadRequest {
  // Has no kOmitWhenNone, unlike the members of PageQuery, so none is written as an explicit null.
  std::optional<std::string> base_revision_id;
  std::string sha256;
  std::uint64_t size = 0;
  std::string device_name;
  friend bool operator==(const SaveUploadRequest&, const SaveUploadRequest&) = default;
};
constexpr auto describe(json::Tag<SaveUploadRequest>) {
  using json::field;
  using R = SaveUploadRequest;
  // All but baseRevisionId are required, and a size of 0 counts as present.
  return json::record<R>("SaveUploadRequest", field<&R::base_revision_id>("baseRevisionId"),
                         field<&R::sha256>("sha256"), field<&R::size>("size"),
                         field<&R::device_name>("deviceName"));
}

/// The answer to an upload request: the revision being made and where to PUT the archive.
struct SaveUploadResponse {
  std::string revision_id;
  std::string put_url;
  std::string expires_at;
  friend bool operator==(const SaveUploadResponse&, const SaveUploadResponse&) = default;
};
constexpr auto describe(json::Tag<SaveUploadResponse>) {
  using json::field;
  using R = SaveUploadResponse;
  return json::record<R>("SaveUploadResponse", field<&R::revision_id>("revisionId"),
                         field<&R::put_url>("putUrl"), field<&R::expires_at>("expiresAt"));
}

/// GET games/{slug}/saves/{slot}/revisions/{id}/url. The address is not checked here.
struct SaveRevisionUrlResponse {
  std::string url;
  // A text as received; it has to be parsed before it can be compared with a clock.
  std::string expires_at;
  friend bool operator==(const SaveRevisionUrlResponse&, const SaveRevisionUrlResponse&) = default;
};
constexpr auto describe(json::Tag<SaveRevisionUrlResponse>) {
  using json::field;
  using R = SaveRevisionUrlResponse;
  return json::record<R>("SaveRevisionUrlResponse", field<&R::url>("url"),
                         field<&R::expires_at>("expiresAt"));
}

}  // namespace tarvel::records
