#include "tarvel/app/commands/account.hpp"

#include "tarvel/app/cells.hpp"
#include "tarvel/app/plugin_reply.hpp"

namespace tarvel::app::commands::account {

std::expected<void, std::string> manage_account_cell(const host::AppHandle& app) {
  app.emplace<AccountCell>();
  return {};
}

host::Result<host::Plugin> init() {
  return own_plugin("account").setup(manage_account_cell).build();
}

}  // namespace tarvel::app::commands::account
