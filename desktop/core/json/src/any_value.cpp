/*
 * Reads one JSON value of unknown shape into a JSON value object, choosing the reader from the
 * next byte that is not blank. Containers recurse through their codecs, while strings, booleans,
 * null and numbers are read here directly.
 */
#include <map>
#include <vector>

#include "tarvel/json/codec.hpp"

namespace tarvel::json {
namespace {

using Object = std::map<std::string, nlohmann::json>;
using Array = std::vector<nlohmann::json>;

}  // namespace

// Objects and arrays go through the container codecs, which come back here for their elements.
bool read_any_value(TextReader& r, nlohmann::json& out) {
  const int c = r.peek();
  if (c == '{' || c == '[') {
    Object object;
    Array array;
    if (!(c == '{' ? Codec<Object>::read(r, object) : Codec<Array>::read(r, array))) return false;
    out = c == '{' ? nlohmann::json(std::move(object)) : nlohmann::json(std::move(array));
    return true;
  }
  if (c == '"') {
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::move(text);
    return true;
  }
  if (c == 't' || c == 'f') {
    bool flag = false;
    if (!r.read_bool(flag)) return false;
    out = flag;
    return true;
  }
  // Nothing is taken when no null stands next, so `c` still describes the next byte in the number
  // test below.
  bool was_null = false;
  if (!r.take_null(was_null)) return false;
  if (was_null) {
    out = nullptr;
    return true;
  }
  if (c != '-' && (c < '0' || c > '9'))
    return r.fail_next(c == -1 ? "EOF while parsing a value" : "expected value");
  Number number;
  if (!r.read_number(number)) return false;
  // Each kind is stored in its own type: 5 stays unsigned, -5 signed and 5.0 a double.
  switch (number.kind) {
    case Number::Kind::Unsigned:
      out = number.unsigned_value;
      break;
    case Number::Kind::Signed:
      out = number.signed_value;
      break;
    case Number::Kind::Float:
      out = number.float_value;
      break;
  }
  return true;
}

}  // namespace tarvel::json
