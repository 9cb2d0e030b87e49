/*
 * Converts the account section between its JSON value, kept under `kAccountKey` in the tail of
 * `Settings`, and an `AccountSettings` record. Loading takes an object, matched by key, or an
 * array, matched by position; both routes meet in `read_field`, which picks the reader by index.
 * The first error ends the read and loading then answers with the defaults. Saving only replaces
 * the section in memory, so the caller still has to write the file.
 */
#include "tarvel/settings/account_settings.hpp"

#include <array>
#include <limits>

#include "value_reading.hpp"

namespace tarvel::settings {
namespace {

using Read = json::ReadResult<void>;

// A key's position here is both the index `read_field` switches on and its place in the array
// form, so the orders must change together.
constexpr std::array<std::string_view, 6> kFieldKeys = {"issuer", "clientId",    "scopes",
                                                        "apiUrl", "offlineMode", "imageCacheMib"};

Read read_text(std::string& field, const nlohmann::json& value) {
  auto text = detail::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  field = std::move(*text);
  return {};
}

// Null clears the field, while an absent key never gets here and leaves the default standing.
Read read_optional_text(std::optional<std::string>& field, const nlohmann::json& value) {
  if (value.is_null()) {
    field.reset();
    return {};
  }
  auto text = detail::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  field = std::move(*text);
  return {};
}

// Reads the field at `index` (the declaration order) from `value`.
Read read_field(AccountSettings& account, std::size_t index, const nlohmann::json& value) {
  switch (index) {
    case 0:
      return read_text(account.issuer, value);
    case 1:
      return read_optional_text(account.client_id, value);
    case 2:
      return read_optional_text(account.scopes, value);
    case 3:
      return read_text(account.api_url, value);
    case 4: {
      auto flag = detail::read_bool(value);
      if (!flag) return std::unexpected(std::move(flag.error()));
      account.offline_mode = *flag;
      return {};
    }
    case 5: {
      auto mib = detail::read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!mib) return std::unexpected(std::move(mib.error()));
      account.image_cache_mib = *mib;
      return {};
    }
    default:
      // Only the array form can get here, with a seventh element; the object loop ends at index 5.
      return std::unexpected(json::JsonReadError{"trailing characters"});
  }
}

json::ReadResult<AccountSettings> read_account(const nlohmann::json& value) {
  AccountSettings account;
  if (value.is_object()) {
    // Looping over the known keys means unknown members are ignored, not refused.
    for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
      const auto member = value.find(kFieldKeys[i]);
      if (member == value.end()) continue;
      if (auto read = read_field(account, i, *member); !read) return std::unexpected(std::move(read.error()));
    }
    return account;
  }
  if (value.is_array()) {
    // A short array is accepted: three elements set issuer, client id and scopes, and the rest
    // keep their defaults.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_field(account, i, value[i]); !read)
        return std::unexpected(std::move(read.error()));
    }
    return account;
  }
  return std::unexpected(detail::invalid_type(value, "struct AccountSettings"));
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

AccountSettings load_account_settings(const Settings& settings) {
  const auto section = settings.tail.find(std::string(kAccountKey));
  if (section == settings.tail.end()) return AccountSettings{};
  // Any unreadable part gives the defaults as a whole, never a half-read record.
  auto account = read_account(section->second);
  return account ? std::move(*account) : AccountSettings{};
}

void save_account_settings(const AccountSettings& account, Settings& settings) {
  // Replaces the whole section, so any other member it held is dropped. The JSON object sorts its
  // keys, so "apiUrl" is written first whatever the order here.
  settings.tail[std::string(kAccountKey)] = nlohmann::json::object({
      {"issuer", account.issuer},
      {"clientId", optional_text(account.client_id)},
      {"scopes", optional_text(account.scopes)},
      {"apiUrl", account.api_url},
      {"offlineMode", account.offline_mode},
      {"imageCacheMib", account.image_cache_mib},
  });
}

}  // namespace tarvel::settings
