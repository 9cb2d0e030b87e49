/*
 * Forwards to the envelope error or the fault, as `kind` says; a fault's code view borrows its
 * string.
 */
#include "tarvel/contracts/contract_error.hpp"

namespace tarvel::contracts {

std::string_view ContractError::code() const {
  return kind == Kind::Envelope ? envelope.code() : std::string_view(fault.code);
}

std::string ContractError::fmt() const {
  if (kind == Kind::Envelope) return envelope.fmt();
  return fault.code + " at " + fault.path;
}

}  // namespace tarvel::contracts
