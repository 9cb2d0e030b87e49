// Sub-commands for the strict text encodings. Input is the argument as given, or standard input
// byte for byte when the argument is "-" (no line break is stripped).
#include <optional>
#include <string>

#include "probe.hpp"
#include "tarvel/contracts/encoding.hpp"

namespace enc = tarvel::contracts::encoding;

namespace tarvel::probe {
namespace {

std::string json_bool(bool value) {
  return value ? "true" : "false";
}

// The digest is taken over the exact bytes, so a final line break on standard input changes the
// result.
int sha256_hex(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("sha256-hex");
  print_line("{\"sha256\":" + json_string(enc::sha256_hex(arg_or_stdin(args[0]))) + "}");
  return 0;
}

// Common ending of both Base64 decoders. The bytes are printed as hex because decoded data need
// not be valid text. The test is for a missing result, not for an empty one: decoding that
// succeeds with zero bytes still prints ok.
int print_decoded(const std::optional<enc::Bytes>& bytes, std::string_view refusal) {
  if (!bytes) {
    print_line("{\"ok\":false,\"error\":" + json_string(refusal) + "}");
  } else {
    print_line("{\"ok\":true,\"hex\":" + json_string(enc::hex(*bytes)) + "}");
  }
  return 0;
}

int base64url(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("base64url");
  return print_decoded(enc::decode_base64url(arg_or_stdin(args[0])), "invalid-base64url");
}

int base64(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("base64");
  return print_decoded(enc::decode_base64(arg_or_stdin(args[0])), "invalid-base64");
}

// The check is a template argument, so each command below is a plain function with the signature a
// registration takes. The name is passed along only for the usage message. A text that fails the
// check prints false and returns 0.
template <bool (*Test)(std::string_view)>
int validity(std::span<const std::string_view> args, std::string_view name) {
  if (args.size() != 1) return usage_error(name);
  print_line("{\"valid\":" + json_bool(Test(arg_or_stdin(args[0]))) + "}");
  return 0;
}

int timestamp(std::span<const std::string_view> args) {
  return validity<enc::is_timestamp>(args, "timestamp");
}
int slug(std::span<const std::string_view> args) {
  return validity<enc::is_slug>(args, "slug");
}
int uuid(std::span<const std::string_view> args) {
  return validity<enc::is_uuid>(args, "uuid");
}

// Prints the parts as the parser split them, so a test can see where each one begins and ends. A
// text that is no version is a printed refusal, not wrong use.
int version(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("version");
  const auto parsed = enc::parse_version(arg_or_stdin(args[0]));
  if (!parsed) {
    print_line(R"({"ok":false,"error":"invalid-version"})");
    return 0;
  }
  // A version without a pre-release part prints null; one that has it prints an array.
  std::string pre = "null";
  if (parsed->pre) {
    pre = "[";
    for (const auto& identifier : *parsed->pre) {
      // The text holds just the opening bracket, size 1, before the first identifier, so a comma
      // is added only from the second on: "alpha" and "1" give ["alpha","1"].
      if (pre.size() > 1) pre += ",";
      pre += json_string(identifier);
    }
    pre += "]";
  }
  // The three numbers are printed as quoted text, just as the parser holds them, so a reader of
  // the output cannot lose digits of a very long one.
  print_line("{\"ok\":true,\"major\":" + json_string(parsed->major) +
             ",\"minor\":" + json_string(parsed->minor) + ",\"patch\":" + json_string(parsed->patch) +
             ",\"pre\":" + pre + "}");
  return 0;
}

// Both versions are taken straight from the arguments; "-" is not replaced by standard input here,
// as one input could not serve two operands.
int compare_versions(std::span<const std::string_view> args) {
  if (args.size() != 2) return usage_error("compare-versions");
  const auto order = enc::compare_versions(args[0], args[1]);
  // The missing result must be tested first, since the later tests read through the optional. Only
  // the sign counts: any negative order prints "less", meaning that A comes before B, and 0 prints
  // "equal".
  const char* word = !order ? "none" : *order < 0 ? "less" : *order > 0 ? "greater" : "equal";
  print_line(std::string("{\"order\":\"") + word + "\"}");
  return 0;
}

// Each name here also stands in its function's usage message, so the two must be changed together.
const Registration kSha256Hex{"sha256-hex", "TEXT|-", &sha256_hex};
const Registration kBase64Url{"base64url", "TEXT|-  (strict unpadded decode)", &base64url};
const Registration kBase64{"base64", "TEXT|-  (strict padded decode)", &base64};
const Registration kTimestamp{"timestamp", "TEXT|-", &timestamp};
const Registration kSlug{"slug", "TEXT|-", &slug};
const Registration kUuid{"uuid", "TEXT|-", &uuid};
const Registration kVersion{"version", "TEXT|-", &version};
const Registration kCompareVersions{"compare-versions", "A B", &compare_versions};

}  // namespace
}  // namespace tarvel::probe
