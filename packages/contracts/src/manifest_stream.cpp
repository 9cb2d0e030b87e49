#include "manifest_stream.hpp"

#include <cstdint>
#include <exception>
#include <vector>

#include "tarvel/contracts/safe_integer.hpp"

namespace tarvel::contracts::detail {
namespace {

using nlohmann::json;

// What is open: the document's objects and arrays that the manifest's shape has.
enum class Frame : std::uint8_t { Root, Launch, Args, Chunking, Files, File, Chunks, Chunk, EmptyDirs };

// Members by frame, in one numbering per frame; each object must name every one of its members once.
enum Member : std::uint8_t {
  // Root
  kFormat,
  kGameId,
  kGameSlug,
  kBuildId,
  kVersion,
  kPlatform,
  kCreatedAt,
  kLaunch,
  kChunking,
  kFiles,
  kEmptyDirs,
  kTotalSize,
  kChunkCount,
  kRootMembers,
  // Launch
  kExe = 0,
  kArgs,
  kWorkingDir,
  kLaunchMembers,
  // Chunking
  kAlgo = 0,
  kMin,
  kAvg,
  kMax,
  kChunkingMembers,
  // File
  kPath = 0,
  kFileSize,
  kFileSha,
  kExecutable,
  kChunks,
  kFileMembers,
  // Chunk
  kChunkSha = 0,
  kOffset,
  kChunkSize,
  kChunkMembers,
};

struct Names {
  const char* const* names;
  std::uint8_t count;
};

constexpr const char* kRootNames[] = {"format",    "gameId",    "gameSlug",  "buildId",  "version",
                                      "platform",  "createdAt", "launch",    "chunking", "files",
                                      "emptyDirs", "totalSize", "chunkCount"};
constexpr const char* kLaunchNames[] = {"exe", "args", "workingDir"};
constexpr const char* kChunkingNames[] = {"algo", "min", "avg", "max"};
constexpr const char* kFileNames[] = {"path", "size", "sha256", "executable", "chunks"};
constexpr const char* kChunkNames[] = {"sha256", "offset", "size"};

// The event handler of the library's parser, fed by the same parse as `parse_json_value` with the same
// extra refusals (a number out of a double's range, "-0" read as a double); any event the manifest's
// shape has no place for stops the parse.
class ManifestEvents {
 public:
  explicit ManifestEvents(BuildManifest& manifest, std::size_t files_hint) : m_(manifest) {
    m_.files.reserve(files_hint);
  }

  bool null() { return false; }
  bool binary(json::binary_t& /*value*/) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool boolean(bool value) {
    if (!in(Frame::File) || member_ != kExecutable) return false;
    m_.files.back().executable = value;
    return true;
  }

  // The parser hands a negative integer here; the only one that is a safe integer is "-0".
  bool number_integer(json::number_integer_t value) { return value == 0 && number(0); }
  bool number_unsigned(json::number_unsigned_t value) { return value <= kMaxSafeInteger && number(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    const auto read = safe_integer_from_number(value);
    return read && number(*read);
  }

  bool string(json::string_t& value) {
    if (stack_.empty()) return false;
    // Copied, not moved: the parser's buffer has grown for every byte and would keep that size.
    switch (top()) {
      case Frame::Args:
        m_.launch.args.emplace_back(value);
        return true;
      case Frame::EmptyDirs:
        m_.empty_dirs.emplace_back(value);
        return true;
      case Frame::Root:
        return root_string(value);
      case Frame::Launch:
        if (member_ == kExe) return set(m_.launch.exe, value);
        if (member_ == kWorkingDir) return set(m_.launch.working_dir, value);
        return false;
      case Frame::Chunking:
        return member_ == kAlgo && set(m_.chunking.algo, value);
      case Frame::File:
        if (member_ == kPath) return set(m_.files.back().path, value);
        if (member_ == kFileSha) return set(m_.files.back().sha256, value);
        return false;
      case Frame::Chunk:
        return member_ == kChunkSha && set(m_.files.back().chunks.back().sha256, value);
      default:
        return false;
    }
  }

  bool start_object(std::size_t /*size*/) {
    if (stack_.empty()) {
      if (started_) return false;
      started_ = true;
      return push(Frame::Root);
    }
    switch (top()) {
      case Frame::Root:
        if (member_ == kLaunch) return push(Frame::Launch);
        if (member_ == kChunking) return push(Frame::Chunking);
        return false;
      case Frame::Files:
        m_.files.emplace_back();
        return push(Frame::File);
      case Frame::Chunks:
        m_.files.back().chunks.emplace_back();
        return push(Frame::Chunk);
      default:
        return false;
    }
  }

  bool start_array(std::size_t /*size*/) {
    if (stack_.empty()) return false;
    if (in(Frame::Root) && member_ == kFiles) return push(Frame::Files);
    if (in(Frame::Root) && member_ == kEmptyDirs) return push(Frame::EmptyDirs);
    if (in(Frame::Launch) && member_ == kArgs) return push(Frame::Args);
    if (in(Frame::File) && member_ == kChunks) return push(Frame::Chunks);
    return false;
  }

  bool end_object() {
    const auto names = names_of(top());
    if (stack_.back().seen != (1U << names.count) - 1) return false;
    stack_.pop_back();
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(json::string_t& name) {
    const auto names = names_of(top());
    for (std::uint8_t i = 0; i < names.count; ++i) {
      if (name != names.names[i]) continue;
      const std::uint32_t bit = 1U << i;
      if ((stack_.back().seen & bit) != 0) return false;
      stack_.back().seen |= bit;
      member_ = i;
      return true;
    }
    return false;
  }

  bool complete() const { return started_ && stack_.empty(); }

 private:
  struct Open {
    Frame frame;
    std::uint32_t seen = 0;
  };

  static Names names_of(Frame frame) {
    switch (frame) {
      case Frame::Root:
        return {kRootNames, kRootMembers};
      case Frame::Launch:
        return {kLaunchNames, kLaunchMembers};
      case Frame::Chunking:
        return {kChunkingNames, kChunkingMembers};
      case Frame::File:
        return {kFileNames, kFileMembers};
      case Frame::Chunk:
        return {kChunkNames, kChunkMembers};
      default:
        return {nullptr, 0};
    }
  }

  Frame top() const { return stack_.back().frame; }
  bool in(Frame frame) const { return !stack_.empty() && top() == frame; }
  bool push(Frame frame) {
    stack_.push_back({frame});
    return true;
  }
  static bool set(std::string& field, const std::string& value) {
    field = value;
    return true;
  }

  bool root_string(const std::string& value) {
    switch (member_) {
      case kFormat:
        return set(m_.format, value);
      case kGameId:
        return set(m_.game_id, value);
      case kGameSlug:
        return set(m_.game_slug, value);
      case kBuildId:
        return set(m_.build_id, value);
      case kVersion:
        return set(m_.version, value);
      case kCreatedAt:
        return set(m_.created_at, value);
      case kPlatform: {
        const auto platform = platform_from_str(value);
        if (!platform) return false;
        m_.platform = *platform;
        return true;
      }
      default:
        return false;
    }
  }

  bool number(std::uint64_t value) {
    if (stack_.empty()) return false;
    switch (top()) {
      case Frame::Root:
        if (member_ == kTotalSize) return put(m_.total_size, value);
        if (member_ == kChunkCount) return put(m_.chunk_count, value);
        return false;
      case Frame::Chunking:
        if (member_ == kMin) return put(m_.chunking.min, value);
        if (member_ == kAvg) return put(m_.chunking.avg, value);
        if (member_ == kMax) return put(m_.chunking.max, value);
        return false;
      case Frame::File:
        return member_ == kFileSize && put(m_.files.back().size, value);
      case Frame::Chunk:
        if (member_ == kOffset) return put(m_.files.back().chunks.back().offset, value);
        if (member_ == kChunkSize) return put(m_.files.back().chunks.back().size, value);
        return false;
      default:
        return false;
    }
  }
  static bool put(std::uint64_t& field, std::uint64_t value) {
    field = value;
    return true;
  }

  BuildManifest& m_;
  std::vector<Open> stack_;
  std::uint8_t member_ = 0;  ///< the member whose value comes next, in the numbering of the open object
  bool started_ = false;
};

// How many files the text holds at most, to size the list once: every file object names "path", and
// that token stands nowhere else but as a value spelled so.
std::size_t files_hint(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("\"path\""); at != text.npos; at = text.find("\"path\"", at + 6)) ++count;
  // The smallest file object takes far more than 40 bytes; a hint never asks for more than the text holds.
  return std::min(count, text.size() / 40);
}

}  // namespace

std::optional<BuildManifest> stream_build_manifest(std::string_view text) {
  // The guarded parse refuses these two whatever follows; its own words are the answer then.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != text.npos) return std::nullopt;
  BuildManifest manifest;
  try {
    ManifestEvents events(manifest, files_hint(text));
    const bool ok = json::sax_parse(text.begin(), text.end(), &events, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !events.complete()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (manifest.files.capacity() > manifest.files.size() + manifest.files.size() / 8 + 16) {
    manifest.files.shrink_to_fit();
  }
  return manifest;
}

}  // namespace tarvel::contracts::detail
