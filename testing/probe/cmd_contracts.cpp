// Sub-commands for the signed documents. Keys are given as KID=BASE64 arguments (each trusted for the
// purpose at hand); the envelope text comes on standard input, for open-envelope after a first line
// naming the purpose. Each prints the opened document or the
// refusal: {"ok":true,...} or {"ok":false,"code":...,"error":...}.
#include <optional>
#include <string>
#include <vector>

#include "probe.hpp"
#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/contracts/envelope.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/launcher_update.hpp"
#include "tarvel/update/http.hpp"

namespace tarvel::probe {
namespace {

namespace tc = tarvel::contracts;
using nlohmann::json;

// Turns the KID=BASE64 arguments into the map the contract checks take. One malformed argument
// refuses the whole list, while no arguments at all give a map made from no keys, so the document
// is still read and checked.
std::optional<tc::TrustedKeyMap> key_map(std::span<const std::string_view> args, tc::Purpose purpose) {
  std::vector<tc::TrustedKey> keys;
  for (const auto arg : args) {
    // The split is at the first equals sign, because Base64 padding uses the same character:
    // "k1=QUI=" gives the id "k1" and the key "QUI=". A sign at position 0 would leave the id
    // empty and is refused.
    const auto equals = arg.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    keys.push_back({std::string(arg.substr(0, equals)), std::string(arg.substr(equals + 1)), {purpose}});
  }
  return tc::keys_for_purpose(keys, purpose);
}

// Compares with the library's own purpose texts, so the words are not repeated here. A purpose
// missing from this list is refused as wrong use, even if the library knows it.
std::optional<tc::Purpose> purpose_from_text(std::string_view text) {
  for (const auto purpose : {tc::Purpose::BuildManifest, tc::Purpose::LauncherUpdate}) {
    if (tc::purpose_text(purpose) == text) return purpose;
  }
  return std::nullopt;
}

// The probe's own output never fails on odd bytes: invalid UTF-8 is replaced.
std::string dump(const json& value) {
  // An indent of -1 keeps the document on one line, inside the single line each sub-command
  // prints. The default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns 0 because a refused document is a proper answer of the probe; callers can return this
// result directly.
int refusal(std::string_view code, const std::string& text) {
  print_line("{\"ok\":false,\"code\":" + json_string(code) + ",\"error\":" + json_string(text) + "}");
  return 0;
}

// The member name goes into the output unescaped, so it must be a plain fixed word, as all callers
// here pass.
int success(std::string_view member, const json& document) {
  print_line("{\"ok\":true,\"" + std::string(member) + "\":" + dump(document) + "}");
  return 0;
}

using ValueReader = std::expected<json, tc::JsonParseError> (*)(std::string_view);

std::expected<json, tc::JsonParseError> plain_json(std::string_view text) {
  return tc::parse_json_value(text);
}

// `text` as a JSON value read by `reader`; an unreadable text is refused as such and printed.
std::optional<json> read_envelope_value(std::string_view text, ValueReader reader = plain_json) {
  auto value = reader(text);
  if (!value) {
    // The refusal line is printed here, so an empty result tells the caller that the answer is
    // already out and that it must return without printing another.
    refusal("invalid-json", value.error().message);
    return std::nullopt;
  }
  return std::move(*value);
}

json manifest_json(const tc::BuildManifest& m) {
  // Started as an explicit array: a default-made JSON value is null, and a manifest without files
  // would then print null instead of []. The chunk list below is started the same way.
  json files = json::array();
  for (const auto& f : m.files) {
    json chunks = json::array();
    for (const auto& c : f.chunks)
      chunks.push_back({{"sha256", c.sha256}, {"offset", c.offset}, {"size", c.size}});
    files.push_back({{"path", f.path},
                     {"size", f.size},
                     {"sha256", f.sha256},
                     {"executable", f.executable},
                     {"chunks", std::move(chunks)}});
  }
  // The JSON library reads a braced list as an object only when every element is a pair that
  // starts with a string. One entry of another shape would turn the whole result into an array.
  return {{"format", m.format},
          {"gameId", m.game_id},
          {"gameSlug", m.game_slug},
          {"buildId", m.build_id},
          {"version", m.version},
          {"platform", tc::as_str(m.platform)},
          {"createdAt", m.created_at},
          {"launch", {{"exe", m.launch.exe}, {"args", m.launch.args}, {"workingDir", m.launch.working_dir}}},
          {"chunking",
           {{"algo", m.chunking.algo},
            {"min", m.chunking.min},
            {"avg", m.chunking.avg},
            {"max", m.chunking.max}}},
          {"files", std::move(files)},
          {"emptyDirs", m.empty_dirs},
          {"totalSize", m.total_size},
          {"chunkCount", m.chunk_count}};
}

// The optional minimum version is printed as an explicit null when absent, so the member is there
// in every answer. Both branches are wrapped as JSON values because the conditional needs one
// common type.
json update_json(const tc::LauncherUpdate& u) {
  return {{"format", u.format},
          {"version", u.version},
          {"platform", tc::as_str(u.platform)},
          {"arch", tc::as_str(u.arch)},
          {"channel", tc::as_str(u.channel)},
          {"url", u.url},
          {"sha256", u.sha256},
          {"size", u.size},
          {"notes", u.notes},
          {"pubDate", u.pub_date},
          {"minimumVersion", u.minimum_version ? json(*u.minimum_version) : json(nullptr)}};
}

// The purpose comes from the input and not from the command, so standard input is read before the
// keys can be built for it. Purpose, keys and line break are then judged together as wrong use;
// only what follows the first line can lead to a printed refusal.
int open_envelope(std::span<const std::string_view> args) {
  const std::string input = read_stdin();
  const auto line_end = input.find('\n');
  // Without a line break the position is npos and this takes the whole input as the purpose.
  const auto purpose = purpose_from_text(std::string_view(input).substr(0, line_end));
  const auto keys = purpose ? key_map(args, *purpose) : std::nullopt;
  // The line break must be checked before the next step: npos + 1 wraps to 0, and the purpose line
  // itself would be read as the envelope.
  if (!keys || line_end == std::string::npos) return usage_error("open-envelope");
  const auto value = read_envelope_value(std::string_view(input).substr(line_end + 1));
  if (!value) return 0;
  const auto payload = tc::Envelope::open(*keys, *purpose, *value);
  if (!payload) return refusal(payload.error().code(), payload.error().fmt());
  return success("payload", *payload);
}

// The shared path of the two validate commands: keys, JSON text, signed document, printed fields.
// A document type fits when it has a static verify_signed whose error offers code() and fmt().
// Keys are checked before standard input is read, so a malformed key argument ends the command
// without waiting for input.
template <class Document, json (*ToJson)(const Document&)>
int verify_document(std::span<const std::string_view> args, std::string_view name, tc::Purpose purpose,
                    std::string_view member, ValueReader reader = plain_json) {
  const auto keys = key_map(args, purpose);
  if (!keys) return usage_error(name);
  const auto value = read_envelope_value(read_stdin(), reader);
  if (!value) return 0;
  const auto document = Document::verify_signed(*keys, *value);
  if (!document) return refusal(document.error().code(), document.error().fmt());
  return success(member, ToJson(*document));
}

// Keeps the default reader, so the envelope is parsed by the same plain JSON reader that
// open-envelope uses.
int validate_manifest(std::span<const std::string_view> args) {
  return verify_document<tc::BuildManifest, manifest_json>(args, "validate-manifest",
                                                           tc::Purpose::BuildManifest, "manifest");
}

int validate_update(std::span<const std::string_view> args) {
  // Read the way the launcher reads the update check's answer, so both refuse the same texts.
  return verify_document<tc::LauncherUpdate, update_json>(
      args, "validate-update", tc::Purpose::LauncherUpdate, "update", update::read_update_answer);
}

// The names registered here are repeated in the usage_error calls above; a renamed command needs
// both changed.
const Registration kOpenEnvelope{"open-envelope", "[KID=BASE64 ...] < (PURPOSE line, then ENVELOPE)",
                                 &open_envelope};
const Registration kValidateManifest{"validate-manifest", "[KID=BASE64 ...] < ENVELOPE", &validate_manifest};
const Registration kValidateUpdate{"validate-update", "[KID=BASE64 ...] < ENVELOPE", &validate_update};

}  // namespace
}  // namespace tarvel::probe
