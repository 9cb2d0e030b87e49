#include "tarvel/app/commands/account.hpp"

#include <future>
#include <memory>

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/downloads.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/offline/cached.hpp"
#include "tarvel/offline/errors.hpp"
#include "tarvel/offline/status.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/settings/account_settings.hpp"

namespace tarvel::app::commands::account {
namespace {

using offline::OfflineAccount;

host::Reply error_reply(api::ErrorParts error) {
  return host::ErrorReply{std::move(error.code), std::move(error.message), error.busy_retry_secs};
}

// How long sign-out waits for the identity service to revoke the tokens.
constexpr std::chrono::seconds kRevokeLimit{5};

// The arguments of one invocation; a missing or mistyped one is the layer's argument refusal.
class Args {
 public:
  explicit Args(const host::Invocation& call) : command_(call.command) {
    auto parsed = contracts::parse_json_value(call.args);
    if (parsed && parsed->is_object()) object_ = std::move(*parsed);
  }

  std::expected<bool, host::Reply> boolean(std::string_view name) const {
    const auto* v = find(name);
    if (!v) return std::unexpected(missing(name));
    if (!v->is_boolean()) return std::unexpected(invalid_argument(command_, name, "expected a boolean"));
    return v->get<bool>();
  }
  std::expected<std::string, host::Reply> string(std::string_view name) const {
    const auto* v = find(name);
    if (!v) return std::unexpected(missing(name));
    if (!v->is_string()) return std::unexpected(invalid_argument(command_, name, "expected a string"));
    return v->get<std::string>();
  }
  /// Absent or null: none.
  std::expected<std::optional<std::string>, host::Reply> optional_string(std::string_view name) const {
    const auto* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(invalid_argument(command_, name, "expected a string"));
    return v->get<std::string>();
  }

 private:
  const nlohmann::json* find(std::string_view name) const {
    if (!object_) return nullptr;
    const auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }
  host::Reply missing(std::string_view name) const {
    return invalid_argument(command_, name, "missing required key " + std::string(name));
  }

  std::string command_;
  std::optional<nlohmann::json> object_;
};

// A task command's body: runs once its arguments were read and the account service is had.
using Body = std::function<host::Reply(const host::Invocation&, OfflineAccount&)>;

host::CommandHandler with_service(Body body) {
  return [body = std::move(body)](const host::Invocation& call) -> host::Reply {
    auto service = account_service(call.app);
    if (!service) return error_reply(std::move(service.error()));
    return body(call, **service);
  };
}

// A `Cached` answer.
template <class Answer>
host::Reply cached_reply(std::expected<Answer, api::ErrorParts> answer) {
  if (!answer) return error_reply(std::move(answer.error()));
  return host::JsonReply{json::to_compact_text(*answer)};
}

host::Reply status(const host::Invocation&, OfflineAccount& service) {
  return host::JsonReply{offline::account::status_json(service)};
}

host::Reply cancel_sign_in(const host::Invocation&, OfflineAccount& service) {
  if (const auto& client = service.auth()) client->cancel_sign_in();
  return host::JsonReply{"null"};
}

// The person is signed out in memory, their cached answers are gone and the page is told, whatever
// the revocation or the clearing of the stores does. Launches still checking end first: none of them
// starts a game once its player has gone, and a game already starting runs on, listed as any other.
host::Reply sign_out(const host::Invocation& call, OfflineAccount& service) {
  if (const auto cell = call.app.try_state<PlayCell>()) {
    if (const auto play = cell->service.get()) (*play)->end_launches();
  }
  const auto& client = service.auth();
  const auto person = client ? client->person() : std::nullopt;
  if (person) downloads::person_leaving(call.app, person->sub);
  std::expected<void, auth::AuthError> signed_out;
  if (client) signed_out = client->sign_out(kRevokeLimit);
  if (person) (void)service.cache().forget_person(person->sub);
  offline::account::publish_status(service);
  downloads::person_changed(call.app);  // their download stops where it is and waits for them
  if (!signed_out) return error_reply(signed_out.error().into_parts());
  return host::JsonReply{"null"};
}

// Only the offline-mode switch stops a sign-in: a server marked unreachable is tried all the same.
host::Reply sign_in(const host::Invocation& call, OfflineAccount& service) {
  if (service.offline_mode()) return error_reply(offline::offline_mode_error());
  const auto& client = service.auth();
  if (!client) return error_reply(api::RequestError::not_signed_in().into_parts());
  const host::AppHandle app = call.app;
  auto person = client->run_sign_in([app](std::string_view url) { return open_sign_in_page(app, url); });
  if (!person) return error_reply(person.error().into_parts());
  offline::account::note_server_reachable(service, true);
  offline::account::publish_status(service);
  service.note_signed_in();             // what waited for them (saves, playtime) goes up now
  downloads::person_changed(app);       // and their downloads go on
  (void)offline::account::me(service);  // refreshes the cached profile; its outcome is not the answer
  return host::JsonReply{json::to_compact_text(*person)};
}

// "Try again": one request now, past the hold-back, and a renewal when the identity service failed the
// last one; the answer is the status after them.
host::Reply reconnect(const host::Invocation&, OfflineAccount& service) {
  (void)service.try_server_now();
  service.try_sign_in_now();
  return host::JsonReply{offline::account::status_json(service)};
}

// Never retried and never answered from the cache; the library copy is renewed after a success. The claim
// goes with the token of the person who asked or not at all, so a renewal overtaken by someone else's
// sign-in never puts the game in their library.
host::Reply send_claim(OfflineAccount& service, const std::string& slug) {
  auto owned = api::send_through_gate<records::OwnershipResponse>(
      service, [&]() -> std::expected<records::OwnershipResponse, api::RequestError> {
        const auto sub = offline::account::signed_in_person(service);
        if (!sub) return std::unexpected(api::RequestError::not_signed_in());
        return api::claim_game(service.client_as(*sub), slug);
      });
  if (!owned) return error_reply(std::move(owned.error()));
  offline::account::refresh_library_after_claim(service);
  return host::JsonReply{json::to_compact_text(*owned)};
}

// One claim per game at a time: an ask while one is under way (the page shown again, a second press)
// gets that claim's answer, so the store never sees the person's one wish twice.
host::Reply claim(OfflineAccount& service, const std::string& slug) {
  if (!contracts::encoding::is_slug(slug)) return error_reply(api::RequestError::not_found().into_parts());
  struct ClaimFlight {
    std::shared_future<host::Reply> reply;
  };
  std::shared_ptr<std::promise<host::Reply>> mine;
  std::string my_slot;
  const ClaimFlight flight =
      service.in_flight().share<ClaimFlight>("claim-" + slug, [&](const std::string& slot) {
        mine = std::make_shared<std::promise<host::Reply>>();
        my_slot = slot;
        return ClaimFlight{mine->get_future().share()};
      });
  if (mine) {
    host::Reply reply = send_claim(service, slug);
    (void)service.in_flight().finish(my_slot);
    mine->set_value(reply);
    return reply;
  }
  return flight.reply.get();
}

// The settings lock is held from reading the live copy until the flag is set, so no other writer's
// change is lost and the file, the live copy and the flag change together.
host::Reply set_offline_mode(const host::Invocation& call, OfflineAccount& service, bool on) {
  const auto state = call.app.try_state<AppState>();
  if (!state) return state_not_managed(call.command);
  {
    auto guard = state->settings->lock();
    tarvel::settings::Settings next = guard.live();
    auto account = tarvel::settings::load_account_settings(next);
    account.offline_mode = on;
    tarvel::settings::save_account_settings(account, next);
    if (auto saved = guard.save(next); !saved)
      return host::ErrorReply{"settings", "Couldn't save the settings: " + saved.error().text()};
    service.set_offline_mode(on);
  }
  if (const auto& events = service.events()) events->emit(frontend::SettingsChangedEvent{});
  offline::account::publish_status(service);
  return host::JsonReply{offline::account::status_json(service)};
}

}  // namespace

std::expected<void, std::string> manage_account_cell(const host::AppHandle& app) {
  app.emplace<AccountCell>();
  return {};
}

std::expected<std::shared_ptr<OfflineAccount>, api::ErrorParts> account_service(const host::AppHandle& app) {
  const auto cell = app.try_state<AccountCell>();
  const auto state = app.try_state<AppState>();
  if (!cell || !state) {
    return std::unexpected(api::ErrorParts{"not-ready", "The launcher is still starting; try again.", false});
  }
  return cell->service.get_or_try_fill([&] {
    if (const auto seams = app.try_state<AccountSeams>())
      return OfflineAccount::open_with(state->data_dir, state->events, seams->seams);
    return OfflineAccount::open(state->data_dir, state->events);
  });
}

std::expected<void, std::string> open_sign_in_page(const host::AppHandle& app, std::string_view url) {
  if (!settings::is_https_link(url)) return std::unexpected(std::string(settings::kOnlyHttps));
  const auto opener = app.try_state<host::LinkOpener>();
  if (!opener) return std::unexpected(std::string("no link opener"));
  return opener->open_url(url);
}

// The window is closed: requests still out (and the tasks of the network lane waiting on them) end now,
// so the process ends whatever the store does; the caches on disk are left as they are. Launches still
// checking end first: one whose library request is cut here would take it for a lost connection and
// start its game, offline, after the launcher is gone.
void on_event(const host::AppHandle& app, host::RunEvent event) {
  if (event != host::RunEvent::exit) return;
  if (const auto play = app.try_state<PlayCell>()) {
    if (const auto service = play->service.get()) (*service)->close_launches();
  }
  const auto cell = app.try_state<AccountCell>();
  if (!cell) return;
  if (auto service = cell->service.get()) (*service)->shutdown();
}

host::Result<host::Plugin> init() {
  return own_plugin("account")
      .setup(manage_account_cell)
      .on_event(on_event)
      .task("status", with_service(status))
      .task("cancel_sign_in", with_service(cancel_sign_in))
      .network("sign_out", with_service(sign_out))
      .transfer("sign_in", with_service(sign_in))
      .network("reconnect", with_service(reconnect))
      .network("me", with_service([](const host::Invocation&, OfflineAccount& service) {
                 return cached_reply(offline::account::me(service));
               }))
      .network("library", with_service([](const host::Invocation&, OfflineAccount& service) -> host::Reply {
                 auto text = offline::account::library_text(service);
                 if (!text) return error_reply(std::move(text.error()));
                 return host::JsonReply{std::move(*text)};
               }))
      .network("store_games",
               [](const host::Invocation& call) -> host::Reply {
                 const auto cursor = Args(call).optional_string("cursor");
                 if (!cursor) return cursor.error();
                 return with_service([&](const host::Invocation&, OfflineAccount& service) {
                   return cached_reply(offline::account::store_games(service, *cursor));
                 })(call);
               })
      .network("game",
               [](const host::Invocation& call) -> host::Reply {
                 const auto slug = Args(call).string("slug");
                 if (!slug) return slug.error();
                 return with_service([&](const host::Invocation&, OfflineAccount& service) {
                   return cached_reply(offline::account::game(service, *slug));
                 })(call);
               })
      .network("news",
               [](const host::Invocation& call) -> host::Reply {
                 const Args args(call);
                 const auto slug = args.string("slug");
                 if (!slug) return slug.error();
                 const auto cursor = args.optional_string("cursor");
                 if (!cursor) return cursor.error();
                 return with_service([&](const host::Invocation&, OfflineAccount& service) {
                   return cached_reply(offline::account::news_page(service, *slug, *cursor));
                 })(call);
               })
      .network("claim",
               [](const host::Invocation& call) -> host::Reply {
                 const auto slug = Args(call).string("slug");
                 if (!slug) return slug.error();
                 return with_service([&](const host::Invocation&, OfflineAccount& service) {
                   return claim(service, *slug);
                 })(call);
               })
      .task("set_offline_mode",
            [](const host::Invocation& call) -> host::Reply {
              const Args args(call);
              const auto on = args.boolean("on");
              if (!on) return on.error();
              return with_service([on = *on](const host::Invocation& c, OfflineAccount& service) {
                return set_offline_mode(c, service, on);
              })(call);
            })
      .build();
}

}  // namespace tarvel::app::commands::account
