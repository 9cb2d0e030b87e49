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

  static ContractError from_envelope(EnvelopeError e) {
    ContractError error;
    error.envelope = std::move(e);
    return error;
  }
  static ContractError manifest(DocumentFault f) {
    ContractError error;
    error.kind = Kind::Manifest;
    error.fault = std::move(f);
    return error;
  }
  static ContractError update(DocumentFault f) {
    ContractError error;
    error.kind = Kind::Update;
    error.fault = std::move(f);
    return error;
  }

  /// The envelope's code, or the fault's code.
  std::string_view code() const;
  /// The envelope's sentence, or "{code} at {path}" (so a shape failure reads "invalid-shape at ").
  std::string fmt() const;

  bool operator==(const ContractError&) const = default;
};

}  // namespace tarvel::contracts
