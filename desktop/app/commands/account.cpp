#include "tarvel/app/commands/account.hpp"

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/offline/status.hpp"

namespace tarvel::app::commands::account {
namespace {

using offline::OfflineAccount;

host::Reply error_reply(api::ErrorParts error) {
  return host::ErrorReply{std::move(error.code), std::move(error.message)};
}

// A task command's body: runs once the account service is had.
using Body = std::function<host::Reply(const host::Invocation&, OfflineAccount&)>;

host::CommandHandler with_service(Body body) {
  return [body = std::move(body)](const host::Invocation& call) -> host::Reply {
    auto service = account_service(call.app);
    if (!service) return error_reply(std::move(service.error()));
    return body(call, **service);
  };
}

host::Reply status(const host::Invocation&, OfflineAccount& service) {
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

host::Result<host::Plugin> init() {
  return own_plugin("account").setup(manage_account_cell).task("status", with_service(status)).build();
}

}  // namespace tarvel::app::commands::account
