#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "tarvel/app/commands/account.hpp"

namespace tarvel::app::test {
namespace {

TEST(AccountCommands, SignInPageOpensOnlyHttpsAddresses) {
  AppFixture fx;
  fx.place_state();
  for (const char* refused : {"http://id.test/authorize", "not a url", "https://", "javascript:alert(1)"}) {
    const auto opened = commands::account::open_sign_in_page(fx.app.handle(), refused);
    ASSERT_FALSE(opened) << refused;
    EXPECT_EQ(opened.error(), "only https links can be opened");
  }
  EXPECT_TRUE(fx.opener->opened.empty());
  EXPECT_TRUE(commands::account::open_sign_in_page(fx.app.handle(), "https://id.test/authorize?a=1#f"));
  EXPECT_EQ(fx.opener->opened, std::vector<std::string>{"https://id.test/authorize?a=1#f"});
}

TEST(AccountCommands, SignInPageCarriesTheOpenersFailure) {
  class Failing final : public host::LinkOpener {
   public:
    std::expected<void, std::string> open_url(std::string_view) override {
      return std::unexpected(std::string("no browser"));
    }
  };
  AppFixture fx;
  fx.app.handle().manage<host::LinkOpener>(std::make_shared<Failing>());
  EXPECT_EQ(commands::account::open_sign_in_page(fx.app.handle(), "https://id.test/a").error(), "no browser");
}

}  // namespace
}  // namespace tarvel::app::test
