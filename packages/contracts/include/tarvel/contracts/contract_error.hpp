#pragma once
// The error of every signed-document reader: an envelope refusal, or the first rule a manifest or a
// launcher update broke, with the JSON path of the offending value.

#include <string>
#include <string_view>

#include "tarvel/contracts/envelope.hpp"

namespace tarvel::contracts {

/// A document rule broken at `path` ("files[2].path", "url"; empty for the whole document).
struct DocumentFault {
  std::string path;
  std::string code;  ///< lower-case hyphenated word, for example "invalid-shape"
  bool operator==(const DocumentFault&) const = default;
};

struct ContractError {
  enum class Kind { Envelope, Manifest, Update };

  Kind kind = Kind::Envelope;
  EnvelopeError envelope;  ///< Kind::Envelope
  DocumentFault fault;     ///< Kind::Manifest and Kind::Update

  static ContractError from_envelope(EnvelopeError e) { return {.kind = Kind::Envelope, .envelope = std::move(e)}; }
  static ContractError manifest(DocumentFault f) { return {.kind = Kind::Manifest, .fault = std::move(f)}; }
  static ContractError update(DocumentFault f) { return {.kind = Kind::Update, .fault = std::move(f)}; }

  /// The envelope's code, or the fault's code.
  std::string_view code() const;
  /// The envelope's sentence, or "{code} at {path}" (so a shape failure reads "invalid-shape at ").
  std::string fmt() const;

  bool operator==(const ContractError&) const = default;
};

}  // namespace tarvel::contracts
