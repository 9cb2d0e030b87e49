#pragma once
// The signed-in person, as the ID token names them; compact JSON {"sub","name","email"} with null for
// an absent value, which is also the form the page receives.

#include <optional>
#include <string>

#include "tarvel/json/record.hpp"

namespace tarvel::auth {

struct Person {
  std::string sub{};
  std::optional<std::string> name{};
  std::optional<std::string> email{};

  bool operator==(const Person&) const = default;
};

constexpr auto describe(json::Tag<Person>) {
  return json::record<Person>("Person", json::field<&Person::sub>("sub"), json::field<&Person::name>("name"),
                              json::field<&Person::email>("email"));
}

}  // namespace tarvel::auth
