/*
 * Gives the computer a lasting random id and a readable name. For the id, the stored file is read,
 * decoded, trimmed and checked; a text that passes is returned without any write, while a failure
 * at any of these steps leads to a fresh UUID that must be written before it is returned. For the
 * name, the candidates pass through one cleaning in order of preference, and the first that leaves
 * some text wins.
 */
#include "tarvel/device/device_identity.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"

namespace tarvel::device {
namespace {

constexpr std::size_t kMaxNameLength = 100;

[[noreturn]] void no_random_numbers() {
  std::fputs("the OS has random numbers\n", stderr);
  std::abort();
}

// One call may deliver fewer bytes than asked for, so the loop asks again for the rest, starting
// behind what is already filled.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      // A signal cut the call short before it gave any bytes; that is no failure of the generator.
      if (errno == EINTR) continue;
      no_random_numbers();
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The result views the caller's text, which must outlive it.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string clean_name(const std::optional<std::string>& raw) {
  if (!raw) return {};
  const auto decoded = contracts::decode_utf8(*raw);
  if (!decoded) return {};
  std::u32string kept;
  for (const char32_t c : trim(*decoded)) {
    // Counts kept code points, so removed controls use up none of the 100, and the UTF-8 result
    // can reach 400 bytes.
    if (kept.size() == kMaxNameLength) break;
    if (!is_control(c)) kept.push_back(c);
  }
  return contracts::encode_utf8(kept);
}

std::optional<std::string> host_name() {
  std::array<char, 256> buffer{};
  // The last byte is held back and stays zero, so the text ends even if a long name is cut without
  // a terminator.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // The high half becomes the version: 0xAB turns into 0x4B, which puts a 4 first in the third
  // group.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant: 0xFF turns into 0xBF, so the fourth group starts with
  // 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string digits = contracts::encoding::hex(bytes);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::expected<std::string, std::error_code> device_id(const std::filesystem::path& folder) {
  const auto path = folder / kDeviceIdFileName;
  if (const auto stored = folders::read_file(path)) {
    if (const auto decoded = contracts::decode_utf8(*stored)) {
      const std::string id = contracts::encode_utf8(trim(*decoded));
      if (contracts::encoding::is_uuid(id)) return id;
    }
  }
  std::string id = new_uuid_v4();
  // Returning an id that was not stored would give the caller one that the next call could not
  // find again.
  if (auto written = folders::write_file_atomic(path, id); !written) return std::unexpected(written.error());
  return id;
}

std::string device_name() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, nothing in the launcher sets it.
  const char* computer_name = std::getenv("COMPUTERNAME");
  // An unset variable comes back as null, from which no std::string may be built.
  return device_name_from(computer_name ? std::optional<std::string>(computer_name) : std::nullopt,
                          host_name());
}

std::string device_name_from(const std::optional<std::string>& computer_name,
                             const std::optional<std::string>& host_name) {
  for (const auto* candidate : {&computer_name, &host_name}) {
    std::string name = clean_name(*candidate);
    if (!name.empty()) return name;
  }
  return "This computer";
}

}  // namespace tarvel::device
