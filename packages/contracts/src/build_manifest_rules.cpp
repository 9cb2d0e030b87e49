#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document_text.hpp"
#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/paths.hpp"

namespace tarvel::contracts {
namespace {

constexpr std::string_view kChunkingAlgo = "fastcdc";
constexpr std::uint64_t kChunkingMin = 262144;
constexpr std::uint64_t kChunkingAvg = 1048576;
constexpr std::uint64_t kChunkingMax = 4194304;
constexpr std::size_t kMaxVersionBytes = 64;

using Result = std::expected<void, ContractError>;

Result refuse(std::string path, std::string_view code) {
  return std::unexpected(ContractError::manifest({std::move(path), std::string(code)}));
}

std::string indexed(std::string_view list, std::size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}
std::string file_member(std::size_t i, std::string_view member) {
  return indexed("files", i) + "." + std::string(member);
}
std::string chunk_member(std::size_t i, std::size_t j, std::string_view member) {
  return indexed(file_member(i, "chunks"), j) + "." + std::string(member);
}

bool is_build_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return false;
  return std::ranges::all_of(version, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

std::optional<std::string_view> path_code(std::string_view path) {
  if (const auto error = paths::check_path(path)) return paths::code(*error);
  return std::nullopt;
}

// Steps 8 and 9: each path on its own and against its neighbour in the same list.
Result check_listed_path(const std::string& path, const std::string* previous, const std::string& report,
                         std::string_view unsorted_code) {
  if (const auto code = path_code(path)) return refuse(report, *code);
  if (previous != nullptr) {
    if (*previous == path) return refuse(report, "duplicate-path");
    if (!(*previous < path)) return refuse(report, unsorted_code);
  }
  return {};
}

Result check_file(const ManifestFile& file, std::size_t i, const std::string* previous_path) {
  if (auto r = check_listed_path(file.path, previous_path, file_member(i, "path"), "files-not-sorted"); !r)
    return r;
  if (file.size > kMaxBuildFileSize) return refuse(file_member(i, "size"), "size-too-large");
  if (!encoding::is_sha256_hex(file.sha256)) return refuse(file_member(i, "sha256"), "invalid-sha256");
  std::uint64_t offset = 0;
  for (std::size_t j = 0; j < file.chunks.size(); ++j) {
    const ChunkRef& chunk = file.chunks[j];
    if (!encoding::is_sha256_hex(chunk.sha256)) return refuse(chunk_member(i, j, "sha256"), "invalid-sha256");
    if (chunk.size < 1 || chunk.size > kMaxChunkSize)
      return refuse(chunk_member(i, j, "size"), "chunk-size-invalid");
    if (chunk.offset != offset) return refuse(chunk_member(i, j, "offset"), "chunks-not-contiguous");
    offset += chunk.size;  // at most 4 MiB per chunk: no count of chunks that fits in memory can wrap this
  }
  if (offset != file.size) return refuse(file_member(i, "chunks"), "chunks-not-covering");
  return {};
}

// Steps 10 and 11: what a case-insensitive file system would make of the paths. Entry k is file k, then
// empty folder k - files; the place a refusal names is made only for the refusal. A big build has a few
// hundred thousand paths: their upper-cased texts share one buffer and are looked up in a sorted index,
// not a map of their own strings.
Result check_case_and_ancestors(const BuildManifest& m) {
  const std::size_t files = m.files.size();
  const std::size_t count = files + m.empty_dirs.size();
  const auto report = [&](std::size_t k) {
    return k < files ? file_member(k, "path") : indexed("emptyDirs", k - files);
  };
  std::string texts;
  std::vector<std::size_t> ends;
  ends.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    texts += detail::full_upper(k < files ? m.files[k].path : m.empty_dirs[k - files]);
    ends.push_back(texts.size());
  }
  const auto upper = [&](std::size_t k) {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(texts).substr(begin, ends[k] - begin);
  };
  // Equal texts keep their order, so the entry after the first of each run of equals is the earliest
  // one that repeats an earlier path.
  std::vector<std::size_t> sorted(count);
  for (std::size_t k = 0; k < count; ++k) sorted[k] = k;
  std::ranges::stable_sort(sorted, {}, upper);
  std::size_t first_repeat = count;
  for (std::size_t i = 1; i < count; ++i) {
    if (upper(sorted[i]) == upper(sorted[i - 1])) first_repeat = std::min(first_repeat, sorted[i]);
  }
  if (first_repeat < count) return refuse(report(first_repeat), "path-case-collision");

  for (std::size_t k = 0; k < count; ++k) {
    // Upper-casing keeps "/" and maps each segment on its own, so the ancestors of the upper-cased
    // path are the upper-cased ancestors.
    const std::string_view path = upper(k);
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const auto ancestor = std::ranges::lower_bound(sorted, path.substr(0, slash), {}, upper);
      if (ancestor == sorted.end() || upper(*ancestor) != path.substr(0, slash)) continue;
      return refuse(report(k), *ancestor < files ? "path-file-dir-conflict" : "empty-dir-not-empty");
    }
  }
  return {};
}

// Steps 12 to 15: chunks named alike agree, and the totals add up. The chunk references are sorted by
// name (equal names keeping their order) rather than counted in a map: a big build has one per file.
Result check_totals(const BuildManifest& m) {
  std::uint64_t sum = 0;
  std::vector<std::pair<std::size_t, std::size_t>> refs;  // file, chunk
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const ManifestFile& file = m.files[i];
    sum = file.size > std::numeric_limits<std::uint64_t>::max() - sum
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + file.size;
    for (std::size_t j = 0; j < file.chunks.size(); ++j) refs.emplace_back(i, j);
  }
  const auto chunk = [&](const std::pair<std::size_t, std::size_t>& ref) -> const ChunkRef& {
    return m.files[ref.first].chunks[ref.second];
  };
  const auto name = [&](const std::pair<std::size_t, std::size_t>& ref) -> std::string_view {
    return chunk(ref).sha256;
  };
  std::ranges::stable_sort(refs, {}, name);
  // The first reference in manifest order whose size differs from the first one of its name.
  std::optional<std::pair<std::size_t, std::size_t>> mismatch;
  std::uint64_t names = 0;
  for (std::size_t at = 0; at < refs.size();) {
    std::size_t next = at + 1;
    while (next < refs.size() && name(refs[next]) == name(refs[at])) {
      if (chunk(refs[next]).size != chunk(refs[at]).size && (!mismatch || refs[next] < *mismatch))
        mismatch = refs[next];
      ++next;
    }
    ++names;
    at = next;
  }
  if (mismatch) return refuse(chunk_member(mismatch->first, mismatch->second, "size"), "chunk-size-mismatch");
  if (m.total_size > kMaxBuildFileSize) return refuse("totalSize", "size-too-large");
  if (m.total_size != sum) return refuse("totalSize", "total-size-mismatch");
  if (m.chunk_count != names) return refuse("chunkCount", "chunk-count-mismatch");
  return {};
}

// Steps 16 to 21: the launch program and its folder are part of the build.
Result check_launch(const BuildManifest& m) {
  const LaunchSpec& launch = m.launch;
  if (const auto code = path_code(launch.exe)) return refuse("launch.exe", *code);
  const auto exe = std::ranges::find(m.files, launch.exe, &ManifestFile::path);
  if (exe == m.files.end()) return refuse("launch.exe", "launch-exe-missing");
  if (!exe->executable && m.platform != Platform::WindowsX64)
    return refuse("launch.exe", "launch-exe-not-executable");
  if (!launch.working_dir.empty()) {
    if (const auto code = path_code(launch.working_dir)) return refuse("launch.workingDir", *code);
    const std::string folder = launch.working_dir + "/";
    const bool exists =
        std::ranges::find(m.empty_dirs, launch.working_dir) != m.empty_dirs.end() ||
        std::ranges::any_of(m.files, [&](const ManifestFile& f) { return f.path.starts_with(folder); });
    if (!exists) return refuse("launch.workingDir", "launch-working-dir-missing");
  }
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    if (launch.args[i].find('\0') != std::string::npos)
      return refuse(indexed("launch.args", i), "launch-arg-invalid");
  }
  return {};
}

}  // namespace

std::expected<void, ContractError> BuildManifest::validate() const {
  if (format != kBuildManifestFormat) return refuse("format", "format-unsupported");
  if (!encoding::is_uuid(game_id)) return refuse("gameId", "invalid-uuid");
  if (!encoding::is_slug(game_slug)) return refuse("gameSlug", "invalid-slug");
  if (!encoding::is_uuid(build_id)) return refuse("buildId", "invalid-uuid");
  if (!is_build_version(version)) return refuse("version", "invalid-version");
  if (!encoding::is_timestamp(created_at)) return refuse("createdAt", "invalid-timestamp");
  if (chunking.algo != kChunkingAlgo || chunking.min != kChunkingMin || chunking.avg != kChunkingAvg ||
      chunking.max != kChunkingMax) {
    return refuse("chunking", "chunking-unsupported");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto r = check_file(files[i], i, i > 0 ? &files[i - 1].path : nullptr); !r) return r;
  }
  for (std::size_t i = 0; i < empty_dirs.size(); ++i) {
    const std::string* previous = i > 0 ? &empty_dirs[i - 1] : nullptr;
    if (auto r = check_listed_path(empty_dirs[i], previous, indexed("emptyDirs", i), "empty-dirs-not-sorted");
        !r) {
      return r;
    }
  }
  if (auto r = check_case_and_ancestors(*this); !r) return r;
  if (auto r = check_totals(*this); !r) return r;
  return check_launch(*this);
}

}  // namespace tarvel::contracts
