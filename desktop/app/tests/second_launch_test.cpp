/*
 * Checks how links in the arguments of another start of the launcher reach the page as deep link
 * events. Two paths lead there: on_second_instance passes on the link arguments itself, and a
 * managed DeepLinks announces its own link through the subscription that SetUp wires to
 * on_deep_link_event. A launch with a single link therefore gives two events, and one with several
 * links gives one each. Both paths need the placed state; without it the links are dropped.
 */
#include "tarvel/app/second_launch.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "tarvel/host/deep_link.hpp"

namespace tarvel::app {
namespace {

class SecondLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.place_state();
    auto links = std::make_shared<host::DeepLinks>(
        host::DeepLinkConfig{"com.tarvel.launcher", "Tarvel Launcher", {"tarvel-launcher"}});
    const auto app = fixture_.app.handle();
    links->subscribe([app](const std::string& payload) { on_deep_link_event(app, payload); });
    app.manage(links);
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    // std::get throws when the sink holds another kind of event, so every test using urls() also
    // fails on a stray event.
    for (const auto& event : fixture_.sink->events())
      out.push_back(std::get<frontend::DeepLinkEvent>(event).url);
    return out;
  }

  test::AppFixture fixture_;
};

TEST_F(SecondLaunchTest, OneLinkArgumentGivesTwoEventsTheFacilitysFirst) {
  on_second_instance(fixture_.app.handle(), {"/opt/tarvel/tarvel-launcher", "TARVEL-LAUNCHER://open/x"},
                     "/tmp");
  // The facility announces the parsed URL's text; the hand-over passes the argument as received.
  EXPECT_EQ(urls(), (std::vector<std::string>{"tarvel-launcher://open/x", "TARVEL-LAUNCHER://open/x"}));
  EXPECT_EQ(fixture_.app.handle().try_state<host::DeepLinks>()->current(), "tarvel-launcher://open/x");
}

TEST_F(SecondLaunchTest, SeveralLinksGiveOneEventEachInArgumentOrder) {
  on_second_instance(fixture_.app.handle(),
                     {"tarvel-launcher", "tarvel-launcher://a", "https://x.test/", "tarvel-launcher:b"}, "/");
  EXPECT_EQ(urls(), (std::vector<std::string>{"tarvel-launcher://a", "tarvel-launcher:b"}));
  // With three arguments after the program name DeepLinks holds no current link, so it adds no
  // event of its own to the two above.
  EXPECT_FALSE(fixture_.app.handle().try_state<host::DeepLinks>()->current().has_value());
}

TEST_F(SecondLaunchTest, NoLinkNoEvent) {
  const std::vector<std::vector<std::string>> launches = {
      {"/usr/bin/tarvel-launcher"},
      {"/usr/bin/tarvel-launcher", "https://tarvel.games/"},
      {"/usr/bin/tarvel-launcher", "mailto:a@b.test"},
      {"/usr/bin/tarvel-launcher", "/home/ada/file.txt"},
  };
  for (const auto& args : launches) on_second_instance(fixture_.app.handle(), args, "/");
  EXPECT_TRUE(fixture_.sink->events().empty());
}

TEST_F(SecondLaunchTest, AnnouncementThatIsNotAListOfUrlsIsIgnored) {
  const auto app = fixture_.app.handle();
  on_deep_link_event(app, R"({"url":"tarvel-launcher://x"})");
  // One entry that is no URL spoils the whole list: the valid link before it is not sent either.
  on_deep_link_event(app, R"(["tarvel-launcher://x", "not a url"])");
  on_deep_link_event(app, "[");
  EXPECT_TRUE(fixture_.sink->events().empty());
  // A well-formed URL of a foreign scheme is merely left out, and the launcher's own link beside
  // it still goes through.
  on_deep_link_event(app, R"(["tarvel-launcher://x","https://y.test/"])");
  EXPECT_EQ(urls(), std::vector<std::string>{"tarvel-launcher://x"});
}

TEST(SecondLaunchWithoutStateTest, LinksBeforeTheStateIsPlacedAreDropped) {
  test::AppFixture fixture;
  on_second_instance(fixture.app.handle(), {"tarvel-launcher", "tarvel-launcher://x"}, "/");
  EXPECT_TRUE(fixture.sink->events().empty());
}

}  // namespace
}  // namespace tarvel::app
