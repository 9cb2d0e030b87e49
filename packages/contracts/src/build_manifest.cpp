/*
 * Turns signed or already parsed JSON into checked build manifest records. Input that begins as an
 * envelope has its signature verified before any member is read. The signed bytes then go through
 * a streaming reader first, and through a full JSON value only when that yields nothing; a value
 * already parsed goes straight to the shape check. Both routes end in `validate`, so a returned
 * manifest has passed the content rules as well as the form.
 */
#include "tarvel/contracts/build_manifest.hpp"

#include <optional>

#include "manifest_stream.hpp"
#include "tarvel/contracts/envelope.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/safe_integer.hpp"
#include "tarvel/contracts/shape.hpp"

namespace tarvel::contracts {
namespace {

using nlohmann::json;

// Fixes form only: a string member takes any text here, and `validate` judges the content later.
// No object lists optional members, so a missing, null or extra member refuses the document. A new
// member must be added here and in `read_build_manifest`; added only here, it would be demanded
// and then dropped.
Shape build_manifest_shape() {
  using namespace shape;
  Shape chunk = object({{"sha256", string()}, {"offset", safe_integer()}, {"size", safe_integer()}});
  Shape file = object({{"path", string()},
                       {"size", safe_integer()},
                       {"sha256", string()},
                       {"executable", boolean()},
                       {"chunks", array_of(std::move(chunk))}});
  return object({
      {"format", string()},
      {"gameId", string()},
      {"gameSlug", string()},
      {"buildId", string()},
      {"version", string()},
      {"platform", one_of({"linux-x64", "windows-x64", "macos-arm64", "macos-x64"})},
      {"createdAt", string()},
      {"launch", object({{"exe", string()}, {"args", array_of(string())}, {"workingDir", string()}})},
      {"chunking",
       object(
           {{"algo", string()}, {"min", safe_integer()}, {"avg", safe_integer()}, {"max", safe_integer()}})},
      {"files", array_of(std::move(file))},
      {"emptyDirs", array_of(string())},
      {"totalSize", safe_integer()},
      {"chunkCount", safe_integer()},
  });
}

// The readers below run only on a value that matched the shape, so a member that is missing or of the
// wrong kind cannot occur; they still refuse one rather than trust that.
class Reader {
 public:
  // Failure is sticky: once a read fails this stays false, so a caller may read many members and
  // ask once at the end.
  bool ok() const { return ok_; }

  std::string text(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return fail<std::string>();
    return it->get<std::string>();
  }

  // Takes whole numbers in any JSON form, so 5 and 5.0 both give 5. A refused value gives 0, which
  // looks like a real 0 until `ok()` is asked.
  std::uint64_t number(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return fail<std::uint64_t>();
    const auto value = read_safe_integer(*it);
    return value ? *value : fail<std::uint64_t>();
  }

  bool flag(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_boolean()) return fail<bool>();
    return it->get<bool>();
  }

  // Returns a reference into `object`, so the document must outlive its use. A missing member
  // gives a null value, on which the other readers find nothing and fail too, so nested reads need
  // no check between them.
  const json& member(const json& object, const char* name) {
    // Static because a reference to it is handed out and must stay valid after the call.
    static const json kNull;
    const auto it = object.find(name);
    if (it == object.end()) return fail<const json&>(kNull);
    return *it;
  }

  // One item that is not a string drops the whole list, so a partly read list is never returned.
  std::vector<std::string> texts(const json& object, const char* name) {
    std::vector<std::string> out;
    const json& list = member(object, name);
    if (!list.is_array()) return fail<std::vector<std::string>>();
    for (const auto& item : list) {
      if (!item.is_string()) return fail<std::vector<std::string>>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }
  // With `T` a reference type, as in `member`, this passes the reference through without copying
  // the value.
  template <class T>
  T fail(T fallback) {
    ok_ = false;
    return fallback;
  }

  bool ok_ = true;
};

std::optional<BuildManifest> read_build_manifest(const json& payload) {
  Reader r;
  BuildManifest m;
  m.format = r.text(payload, "format");
  m.game_id = r.text(payload, "gameId");
  m.game_slug = r.text(payload, "gameSlug");
  m.build_id = r.text(payload, "buildId");
  m.version = r.text(payload, "version");
  // An unknown platform has no enum value to stand for it, so this returns at once instead of
  // waiting for the check of `ok()`.
  const auto platform = platform_from_str(r.text(payload, "platform"));
  if (!platform) return std::nullopt;
  m.platform = *platform;
  m.created_at = r.text(payload, "createdAt");

  const json& launch = r.member(payload, "launch");
  m.launch.exe = r.text(launch, "exe");
  m.launch.args = r.texts(launch, "args");
  m.launch.working_dir = r.text(launch, "workingDir");

  const json& chunking = r.member(payload, "chunking");
  m.chunking.algo = r.text(chunking, "algo");
  m.chunking.min = r.number(chunking, "min");
  m.chunking.avg = r.number(chunking, "avg");
  m.chunking.max = r.number(chunking, "max");

  const json& files = r.member(payload, "files");
  if (!files.is_array()) return std::nullopt;
  m.files.reserve(files.size());
  for (const auto& file : files) {
    ManifestFile& f = m.files.emplace_back();
    f.path = r.text(file, "path");
    f.size = r.number(file, "size");
    f.sha256 = r.text(file, "sha256");
    f.executable = r.flag(file, "executable");
    const json& chunks = r.member(file, "chunks");
    if (!chunks.is_array()) return std::nullopt;
    f.chunks.reserve(chunks.size());
    for (const auto& chunk : chunks) {
      f.chunks.push_back({r.text(chunk, "sha256"), r.number(chunk, "offset"), r.number(chunk, "size")});
    }
  }
  m.empty_dirs = r.texts(payload, "emptyDirs");
  m.total_size = r.number(payload, "totalSize");
  m.chunk_count = r.number(payload, "chunkCount");
  // Members that failed to read hold empty or zero defaults by now; this check keeps such a
  // half-filled manifest from getting out.
  if (!r.ok()) return std::nullopt;
  return m;
}

// The records of the signed bytes in `payload`; the bytes are then freed, or moved into `keep` (the
// document alone) when it is given.
std::expected<BuildManifest, ContractError> read_signed(SignedPayload& payload,
                                                        std::vector<std::uint8_t>* keep) {
  // Must run only after the last use of `payload.text()`, since it frees or moves the bytes behind
  // it.
  const auto release = [&] {
    if (keep == nullptr) {
      // Swapping with an empty vector gives the memory back; `clear()` would keep the capacity.
      std::vector<std::uint8_t>().swap(payload.message);
      return;
    }
    // Cuts off the first `head` bytes, which precede the document: with a head of 30 and 1000
    // bytes in all, the caller receives the last 970.
    payload.message.erase(payload.message.begin(),
                          payload.message.begin() + static_cast<std::ptrdiff_t>(payload.head));
    payload.head = 0;
    *keep = std::move(payload.message);
  };
  // A big build's manifest read as a JSON value first takes several times its text; the one pass
  // reads every manifest the long way below takes, and only those.
  if (auto manifest = detail::stream_build_manifest(payload.text())) {
    // Runs before `validate`, so `keep` is filled even when the rules then refuse the manifest.
    release();
    if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*manifest);
  }
  // Anything else gets the long way's own refusal (or, should the one pass have missed a manifest, its
  // reading).
  auto document = parse_json_value(payload.text(), {.reject_duplicate_members = true});
  // Broken JSON, a repeated member name and a value that is not an object all get this one
  // refusal; the parser's message and position are dropped. `keep` stays untouched here.
  if (!document || !document->is_object()) {
    return std::unexpected(ContractError::from_envelope(EnvelopeError::payload_not_object()));
  }
  // The JSON value owns its strings, so the signed bytes can go before the records are built from
  // it.
  release();
  return BuildManifest::parse(*document);
}

}  // namespace

std::expected<BuildManifest, ContractError> BuildManifest::verify_signed(const TrustedKeyMap& keys,
                                                                         const nlohmann::json& envelope) {
  auto payload = Envelope::open(keys, Purpose::BuildManifest, envelope);
  if (!payload) return std::unexpected(ContractError::from_envelope(std::move(payload.error())));
  return parse(*payload);
}

// Starts from an envelope already read into its record and leaves it unchanged; the signed bytes
// are freed once read.
std::expected<BuildManifest, ContractError> BuildManifest::verify_signed(const TrustedKeyMap& keys,
                                                                         const Envelope& envelope) {
  auto payload = Envelope::verify_signature(keys, Purpose::BuildManifest, envelope);
  if (!payload) return std::unexpected(ContractError::from_envelope(std::move(payload.error())));
  return read_signed(*payload, nullptr);
}

// On success `payload` receives the document's bytes and `envelope` has lost its payload text, so
// it cannot be verified again. A failed signature leaves both as they were.
std::expected<BuildManifest, ContractError> BuildManifest::verify_signed_keeping(
    const TrustedKeyMap& keys, Envelope& envelope, std::vector<std::uint8_t>& payload) {
  auto signed_payload = Envelope::verify_signature(keys, Purpose::BuildManifest, envelope);
  if (!signed_payload)
    return std::unexpected(ContractError::from_envelope(std::move(signed_payload.error())));
  // The base64 text, the decoded bytes and the records of a big build are never alive at once.
  std::string().swap(envelope.payload);
  return read_signed(*signed_payload, &payload);
}

// The order matters: shape, then records, then rules. A platform such as "linux-arm64" therefore
// fails as "invalid-shape" at the empty path, before any content rule is tried.
std::expected<BuildManifest, ContractError> BuildManifest::parse(const nlohmann::json& payload) {
  const auto invalid_shape = [] { return std::unexpected(ContractError::manifest({"", "invalid-shape"})); };
  if (!match_shape(build_manifest_shape(), payload)) return invalid_shape();
  auto manifest = read_build_manifest(payload);
  if (!manifest) return invalid_shape();
  if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

}  // namespace tarvel::contracts
