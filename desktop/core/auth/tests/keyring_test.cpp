// The desktop keyring through the Secret Service. scripts/test runs these inside a private session bus
// with an unlocked keyring of their own; never against a user's real keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tarvel/auth/token_store.hpp"

namespace tarvel::auth {
namespace {

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus: run through scripts/test, which starts a private bus and keyring";
    }
  }
};

TEST_F(Keyring, SavesLoadsAndClearsTheOneEntry) {
  const auto backend = secret_service_backend();
  const auto store = KeychainStore::open(backend, std::chrono::seconds(5));
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->clear());
  const auto nothing = (*store)->load();
  ASSERT_TRUE(nothing) << nothing.error();  // no entry is a value, not an error
  EXPECT_EQ(*nothing, std::nullopt);

  ASSERT_TRUE((*store)->save(R"({"person":{"sub":"é"}})"));
  ASSERT_TRUE((*store)->save("second"));  // the same entry is replaced
  EXPECT_EQ(*(*store)->load(), std::optional<std::string>("second"));
  ASSERT_TRUE((*store)->clear());
  EXPECT_EQ(*(*store)->load(), std::optional<std::string>());
  EXPECT_TRUE((*store)->clear());
}

}  // namespace
}  // namespace tarvel::auth
