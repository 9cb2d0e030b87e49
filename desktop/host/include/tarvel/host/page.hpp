#pragma once
// The embedded page: a table of Brotli-compressed files, the security policy, and how requests are served.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/host/error.hpp"

namespace tarvel::host {

/// One file of the page, keyed by its path from the page's root ("/index.html").
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;  // a Brotli stream (RFC 7932)
  std::size_t size = 0;                  // bytes after decompression
};

struct PageAssets {
  std::span<const PageFile> files;
  /// Script-hash sources ("'sha256-...'") of every script file of the build, added to "script-src".
  std::vector<std::string> script_hashes;
  /// Hash sources of inline scripts, per page path.
  std::map<std::string, std::vector<std::string>> page_hashes;
};

/// Directive name to its sources separated by single spaces.
using CspPolicy = std::map<std::string, std::string>;

/// The header text: "name sources" per directive, joined by "; ", with `extra_script_sources` appended
/// to "script-src" (the directive is created when the policy lacks it).
std::string csp_header(const CspPolicy& policy, std::span<const std::string> extra_script_sources);

/// Content type by the file name's extension ("text/html; charset=utf-8", "text/javascript; ...", ...).
std::string_view content_type_for(std::string_view path);

struct PageResponse {
  int status = 200;
  std::string path;  // the table entry served
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::vector<std::uint8_t> body;
};

/// Serves `path` (query and fragment already removed): the named file, or "/index.html" for a path that
/// names none. HTML answers carry "Content-Security-Policy". Fails with page_missing when the fallback is
/// absent too, or when a stored stream does not decompress to its recorded size.
Result<PageResponse> serve_page(const PageAssets& pages, const CspPolicy& policy, std::string_view path);

}  // namespace tarvel::host
