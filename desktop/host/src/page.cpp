/*
 * Serves the pages from Brotli streams held in memory. A request path is looked up exactly, with
 * the index page standing in for an unknown one; the stream is decompressed to its recorded size,
 * and the content type follows from the extension. HTML answers also carry a
 * Content-Security-Policy header, built from the policy plus the script hashes shared by the pages
 * and those recorded for the page served.
 */
#include "tarvel/host/page.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace tarvel::host {
namespace {

constexpr std::string_view kIndex = "/index.html";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kTypes = {
    TypeByExtension{".html", "text/html; charset=utf-8"},
    TypeByExtension{".js", "text/javascript; charset=utf-8"},
    TypeByExtension{".mjs", "text/javascript; charset=utf-8"},
    TypeByExtension{".css", "text/css; charset=utf-8"},
    TypeByExtension{".json", "application/json"},
    TypeByExtension{".txt", "text/plain; charset=utf-8"},
    TypeByExtension{".svg", "image/svg+xml"},
    TypeByExtension{".png", "image/png"},
    TypeByExtension{".ico", "image/x-icon"},
    TypeByExtension{".webp", "image/webp"},
    TypeByExtension{".ttf", "font/ttf"},
    TypeByExtension{".otf", "font/otf"},
    TypeByExtension{".woff", "font/woff"},
    TypeByExtension{".woff2", "font/woff2"},
};

// Exact, case-sensitive match; the pointer leads into `pages.files` and lasts only as long as that
// list is unchanged.
const PageFile* find_file(const PageAssets& pages, std::string_view path) {
  const auto it =
      std::find_if(pages.files.begin(), pages.files.end(), [&](const PageFile& f) { return f.path == path; });
  return it == pages.files.end() ? nullptr : &*it;
}

}  // namespace

std::string csp_header(const CspPolicy& policy, std::span<const std::string> extra_script_sources) {
  CspPolicy merged = policy;
  if (!extra_script_sources.empty()) {
    // Adds the directive when the policy has none; with no extra sources the policy goes out
    // unchanged.
    std::string& sources = merged["script-src"];
    for (const auto& source : extra_script_sources) {
      if (!sources.empty()) sources += ' ';
      sources += source;
    }
  }
  std::string header;
  for (const auto& [directive, sources] : merged) {
    if (!header.empty()) header += "; ";
    header += directive;
    if (!sources.empty()) {
      header += ' ';
      header += sources;
    }
  }
  return header;
}

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  // Only the last path segment counts, so the dot in /v1.2/readme is no extension and the generic
  // type is returned.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& entry : kTypes) {
      if (entry.extension == extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

Result<PageResponse> serve_page(const PageAssets& pages, const CspPolicy& policy, std::string_view path) {
  const PageFile* file = find_file(pages, path);
  // An unknown path such as /notes/7 gets the index page, and from here on the path, type and
  // hashes are those of the index.
  if (file == nullptr) file = find_file(pages, kIndex);
  if (file == nullptr) return std::unexpected(Error{ErrorKind::page_missing, std::string(path)});

  PageResponse response;
  response.path = std::string(file->path);
  response.body.resize(file->size);
  std::size_t decoded = file->size;
  const auto status =
      BrotliDecoderDecompress(file->brotli.size(), file->brotli.data(), &decoded, response.body.data());
  // `decoded` goes in as the room available and comes back as the bytes written; a stream that
  // ends early succeeds with fewer bytes, so both checks are needed.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file->size) {
    return std::unexpected(Error{ErrorKind::page_missing, "stored stream is damaged: " + response.path});
  }
  response.content_type = std::string(content_type_for(file->path));
  response.headers.emplace_back("Content-Type", response.content_type);
  if (response.content_type.starts_with("text/html")) {
    std::vector<std::string> sources = pages.script_hashes;
    if (const auto it = pages.page_hashes.find(response.path); it != pages.page_hashes.end()) {
      sources.insert(sources.end(), it->second.begin(), it->second.end());
    }
    response.headers.emplace_back("Content-Security-Policy", csp_header(policy, sources));
  }
  return response;
}

}  // namespace tarvel::host
