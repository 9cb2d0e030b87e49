#pragma once
// The signed envelope as a member of a record (the current build's manifest): read by the record reader's
// rules with two differences, names it does not have are refused and v is a safe whole number.

#include "tarvel/contracts/envelope.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::json {

constexpr auto describe(Tag<contracts::Envelope>) {
  using contracts::Envelope;
  constexpr auto& names = Envelope::kMembers;
  return strict_record<Envelope>("Envelope", field<&Envelope::v, &TextReader::read_safe_integer>(names[0]),
                                 field<&Envelope::kid>(names[1]), field<&Envelope::purpose>(names[2]),
                                 field<&Envelope::payload>(names[3]), field<&Envelope::sig>(names[4]));
}

}  // namespace tarvel::json
