// Runs the record reader over arbitrary bytes. Besides crashes and sanitizer reports it checks three
// promises: every failure has a place inside the text, every record that reads is written by each
// writer into a text that reads back as the same record, and the value's text written straight from
// the record is the text of its JSON value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_records.hpp"

namespace tarvel::json::fuzz {

using test::Channel;
using test::Model;
using test::Sealed;

constexpr unsigned kLoose = kDefaulted | kMayBeLeftOff;

struct Leaf {
  std::string text;
  std::optional<std::string> note;
  std::uint8_t byte = 0;
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  std::uint64_t version = 0;
  bool flag = false;
  Model model = Model::Other;
  std::optional<Channel> channel;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
constexpr auto describe(Tag<Leaf>) {
  return record<Leaf>(
      "Leaf", field<&Leaf::text>("t", kLoose), field<&Leaf::note>("n", kMayBeLeftOff),
      field<&Leaf::byte>("b", kLoose), field<&Leaf::count>("c", kLoose), field<&Leaf::delta>("d", kLoose),
      field<&Leaf::version, &TextReader::read_safe_integer>("v", kLoose), field<&Leaf::flag>("f", kLoose),
      field<&Leaf::model>("k", kLoose), field<&Leaf::channel>("h", kMayBeLeftOff));
}

struct Node {
  std::vector<Node> children;
  std::map<std::string, Leaf> leaves;
  std::optional<Leaf> leaf;
  std::vector<std::string> tags;
  friend bool operator==(const Node&, const Node&) = default;
};
constexpr auto describe(Tag<Node>) {
  return record<Node>("Node", field<&Node::children>("children", kLoose),
                      field<&Node::leaves>("leaves", kLoose), field<&Node::leaf>("leaf", kMayBeLeftOff),
                      field<&Node::tags>("tags", kLoose));
}

// Reads the whole text as one T; false when it does not read. Aborts when a promise is broken.
template <class T>
bool read_whole(std::string_view text, T& out) {
  TextReader reader(text);
  bool ok = read_value(reader, out);
  if (ok && reader.peek() != -1) ok = reader.fail_next("trailing characters");
  if (!ok) {
    const JsonReadError& error = reader.error();
    if (error.message.empty() || error.line == 0 || error.column > text.size()) std::abort();
  }
  return ok;
}

template <class T>
void check(std::string_view text) {
  T value{};
  if (!read_whole(text, value)) return;
  for (const std::string& written :
       {to_compact_text(value), to_indented_text(value), value_to_text(to_json_value(value))}) {
    T back{};
    if (!read_whole(written, back) || !(back == value)) std::abort();
  }
  if (to_value_text(value) != value_to_text(to_json_value(value))) std::abort();
}

}  // namespace tarvel::json::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::json::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Node>(text);
  check<Leaf>(text);
  check<Sealed>(text);
  check<std::vector<std::string>>(text);
  check<Channel>(text);
  return 0;
}
