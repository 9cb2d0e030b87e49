// The account service's set-up: settings, token store, device id, OpenID client, API client, caches.
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "tarvel/device/device_identity.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/offline/errors.hpp"
#include "tarvel/offline/status.hpp"
#include "tarvel/settings/account_settings.hpp"
#include "tarvel/settings/settings_file.hpp"

namespace tarvel::offline {
namespace {

// Paths that begin with a slash are appended to the result, so a slash left at the end would be
// doubled. A text of slashes alone comes back empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The session files lie directly in the data folder: a folder made here is for the owner alone.
void make_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  // A folder that already exists keeps the permissions it has. Only a new last folder gets 0700,
  // from the moment it is made; its parents get the default permissions. Failures are not reported
  // from here.
  if (std::filesystem::exists(folder, ignored)) return;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  (void)::mkdir(folder.c_str(), 0700);
}

}  // namespace

std::shared_ptr<PersonSource> people_signed_in_with(std::shared_ptr<auth::AuthClient> auth) {
  // The OpenID client as the offline side asks who is signed in.
  class AuthPeople final : public PersonSource {
   public:
    explicit AuthPeople(std::shared_ptr<auth::AuthClient> client) : client_(std::move(client)) {}
    std::optional<SignedInPerson> signed_in_person() override {
      // Asked afresh on each call, so a sign-in or sign-out shows at the next question without
      // this object keeping any state of its own.
      auto person = client_->person();
      if (!person) return std::nullopt;
      return SignedInPerson{std::move(person->sub), std::move(person->name)};
    }

   private:
    // Shared ownership: the client lives at least as long as the account that asks through this
    // source.
    std::shared_ptr<auth::AuthClient> client_;
  };
  return std::make_shared<AuthPeople>(std::move(auth));
}

std::expected<std::shared_ptr<OfflineAccount>, api::ErrorParts> OfflineAccount::open(
    const std::filesystem::path& data_folder, std::shared_ptr<frontend::EventSink> events) {
  OpenSeams seams;
  // The only seam set here; the others keep the defaults of OpenSeams.
  seams.probe_waits = ProbeWaits{};
  return open_with(data_folder, std::move(events), seams);
}

// Builds the parts in the order they depend on each other: settings, folder, token store, device
// id, OpenID client, API client, account. Only the device id and the API client can end it with an
// error, and no account exists by then.
std::expected<std::shared_ptr<OfflineAccount>, api::ErrorParts> OfflineAccount::open_with(
    const std::filesystem::path& data_folder, std::shared_ptr<frontend::EventSink> events,
    const OpenSeams& seams) {
  const std::filesystem::path settings_file = settings::settings_path(data_folder);
  const settings::AccountSettings account =
      settings::load_account_settings(settings::load_settings(settings_file));
  // One trimmed address serves both the API's base and the sign-in settings path built from it
  // below.
  const std::string api_address = without_trailing_slashes(account.api_url);

  auth::AuthClientConfig auth_config;
  auth_config.issuer = account.issuer;
  auth_config.client_id = account.client_id;
  auth_config.scopes = account.scopes;
  auth_config.desktop_settings_url = api_address + "/auth/desktop";
  auth_config.sign_in_wait = seams.sign_in_wait;
  auth_config.refresh_wait = seams.refresh_wait;
  auth_config.allow_http_loopback = seams.allow_http_loopback;

  api::ApiConfig api_config;
  api_config.base_url = api_address;
  api_config.allow_http_loopback = seams.allow_http_loopback;

  std::shared_ptr<const clock::Clock> clock = seams.clock ? seams.clock : clock::system_clock();

  // This comes before the stores and the device id, which are handed the folder next, so that it
  // is already the owner's alone when they use it.
  make_private_folder(data_folder);
  auto files = seams.machine_id_path ? auth::EncryptedFileStore::make(data_folder, {*seams.machine_id_path})
                                     : auth::EncryptedFileStore::make(data_folder);
  auto backend = seams.secret_backend ? seams.secret_backend : auth::secret_service_backend();
  // files is passed as a copy because the OpenID client takes it as well; the move has to wait
  // until then.
  auto store = auth::open_token_store(files, std::move(backend), seams.probe_limit);

  auto device = device::device_id(data_folder);
  // Without a device id the opening stops here, before a client is built.
  if (!device) {
    return std::unexpected(
        account_error("device-id", "Couldn't save this computer's id: " + device.error().message()));
  }

  // The clock is copied, not moved, since the account gets it too.
  auto client = auth::AuthClient::make(std::move(auth_config), std::move(store), std::move(files), clock);

  // The OpenID client is also the API client's source of access tokens, so both work from the same
  // session.
  auto api = api::build_api_client(std::move(api_config), client, seams.sleeper);
  if (!api) return std::unexpected(std::move(api.error()).into_parts());

  // Braced initialisers run in the order written: people copies client before auth moves it away,
  // and swapping those two would hand people a null pointer.
  return std::make_shared<OfflineAccount>(OfflineAccountParts{
      .cache_folder = data_folder / "cache",
      .image_cache_mib = account.image_cache_mib,
      .people = people_signed_in_with(client),
      .api = std::move(*api),
      .events = std::move(events),
      .clock = std::move(clock),
      .workers = std::make_shared<net::WorkerPool>(2),
      .device_id = std::move(*device),
      .offline_mode = account.offline_mode,
      .auth = std::move(client),
      .settings_path = settings_file,
      .saved_copy_wait = seams.saved_copy_wait,
      .probe_waits = seams.probe_waits,
  });
}

namespace account {

AccountStatus status(OfflineAccount& account) {
  AccountStatus out;
  // An account may have no OpenID client. Its status then has no person, and names the encrypted
  // file and the default issuer so that those fields are still filled.
  if (const auto& client = account.auth()) {
    out.person = client->person();
    out.token_store = std::string(auth::token_store_kind_text(client->token_store_kind()));
    out.issuer = client->config().issuer;
  } else {
    out.token_store = std::string(auth::token_store_kind_text(auth::TokenStoreKind::EncryptedFile));
    out.issuer = std::string(settings::kDefaultIssuer);
  }
  // Derived from the person fetched above rather than asked again, so the two cannot disagree
  // within one status.
  out.signed_in = out.person.has_value();
  out.offline_mode = account.offline_mode();
  out.server_reachable = account.server_reachable();
  // Offline mode wins over a reachable server: with both true, online is false while
  // server_reachable still says true.
  out.online = !out.offline_mode && out.server_reachable;
  out.device_id = account.device_id();
  out.sign_in_reachable = account.sign_in_reachable();
  return out;
}

std::string status_json(OfflineAccount& account) {
  return json::to_compact_text(status(account));
}

}  // namespace account
}  // namespace tarvel::offline
