#include "tarvel/app/commands/account.hpp"

#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/app/plugin_reply.hpp"
#include "tarvel/host/opener.hpp"

namespace tarvel::app::commands::account {

std::expected<void, std::string> manage_account_cell(const host::AppHandle& app) {
  app.emplace<AccountCell>();
  return {};
}

std::expected<void, std::string> open_sign_in_page(const host::AppHandle& app, std::string_view url) {
  if (!settings::is_https_link(url)) return std::unexpected(std::string(settings::kOnlyHttps));
  const auto opener = app.try_state<host::LinkOpener>();
  if (!opener) return std::unexpected(std::string("no link opener"));
  return opener->open_url(url);
}

host::Result<host::Plugin> init() {
  return own_plugin("account").setup(manage_account_cell).build();
}

}  // namespace tarvel::app::commands::account
