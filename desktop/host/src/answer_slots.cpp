/*
 * Keeps long answers in a map under a random token until the page that asked fetches them. hold
 * returns an address made of prefix and the token; take strips that same prefix, looks up the rest
 * and erases the entry, so both must build the address alike. The map has no lock here, so callers
 * must keep these calls from overlapping.
 */
#include "answer_slots.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace tarvel::host::detail {
namespace {

std::string prefix() {
  return std::string(kAnswerScheme) + "://" + std::string(kAnswerHost) + "/";
}

// 128 random bits as hex: the address is the only thing standing between an answer and a page that
// should not have it.
std::optional<std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from `got` until all 16 are filled.
    const auto n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    // High half first: byte 0x3f becomes "3f", and 16 bytes become 32 characters.
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

}  // namespace

std::optional<std::string> AnswerSlots::hold(std::uint64_t view, std::string& text) {
  if (slots_.size() >= kMaxHeldAnswers) return std::nullopt;
  auto token = random_token();
  if (!token || slots_.contains(*token)) return std::nullopt;
  slots_.emplace(*token, Slot{view, std::move(text)});
  return prefix() + *token;
}

std::optional<std::string> AnswerSlots::take(std::string_view url, std::uint64_t view, bool own_origin) {
  if (!own_origin) return std::nullopt;
  const std::string head = prefix();
  if (!url.starts_with(head)) return std::nullopt;
  const auto it = slots_.find(std::string(url.substr(head.size())));
  if (it == slots_.end() || it->second.view != view) return std::nullopt;
  // Moved out before the erase, which destroys the slot `it` points to.
  std::string text = std::move(it->second.text);
  slots_.erase(it);
  return text;
}

void AnswerSlots::drop_view(std::uint64_t view) {
  std::erase_if(slots_, [view](const auto& entry) { return entry.second.view == view; });
}

}  // namespace tarvel::host::detail
