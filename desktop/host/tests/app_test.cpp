// Building an application and its managed state need no display.
#include "tarvel/host/app.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core.hpp"
#include "tarvel/host/plugin.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::host {
namespace {

struct Counter {
  int value = 0;
};

TEST(App, PluginSetupsRunInOrderAndPlaceStateOncePerType) {
  std::vector<std::string> order;
  AppBuilder builder;
  for (const std::string name : {"first", "second"}) {
    builder.plugin(PluginBuilder(name)
                       .setup([&order, name](const AppHandle& app) -> std::expected<void, std::string> {
                         order.push_back(name);
                         app.emplace<Counter>(Counter{static_cast<int>(order.size())});
                         return {};
                       })
                       .build()
                       .value());
  }
  auto app = builder.build(Context{});
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  const auto handle = app->handle();
  ASSERT_NE(handle.try_state<Counter>(), nullptr);
  EXPECT_EQ(handle.try_state<Counter>()->value, 1);  // the second placement was dropped
  EXPECT_EQ(handle.try_state<std::string>(), nullptr);
  EXPECT_FALSE(handle.manage(std::make_shared<Counter>()));
  EXPECT_TRUE(handle.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(*handle.try_state<std::string>(), "x");
}

TEST(App, BuildRefusals) {
  {
    AppBuilder builder;
    builder.plugin(PluginBuilder("play").build().value()).plugin(PluginBuilder("play").build().value());
    const auto app = builder.build(Context{});
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().kind, ErrorKind::duplicate_plugin);
  }
  {
    AppBuilder builder;
    builder.plugin(Plugin{"event", {}, {}, {}});
    const auto app = builder.build(Context{});
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().kind, ErrorKind::reserved_plugin_name);
  }
  {
    AppBuilder builder;
    builder.plugin(PluginBuilder("update")
                       .setup([](const AppHandle&) -> std::expected<void, std::string> {
                         return std::unexpected("no hub");
                       })
                       .build()
                       .value());
    const auto app = builder.build(Context{});
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().kind, ErrorKind::plugin_setup_failed);
    EXPECT_EQ(app.error().detail, "update: no hub");
  }
}

TEST(App, HandlesOutsideARunningLoop) {
  auto app = AppBuilder().build(Context{});
  ASSERT_TRUE(app.has_value());
  const auto handle = app->handle();
  // Nothing reaches a window thread that is not running...
  EXPECT_EQ(handle.post([] {}).error().kind, ErrorKind::not_running);
  EXPECT_EQ(handle.emit("a:b", "1").error().kind, ErrorKind::not_running);
  EXPECT_EQ(handle.emit("bad name", "1").error().kind, ErrorKind::invalid_event_name);
  EXPECT_FALSE(handle.window("main").has_value());
  EXPECT_EQ(AppHandle().post([] {}).error().kind, ErrorKind::not_running);
  // ...but the task pool runs as soon as the application is built.
  std::promise<int> done;
  ASSERT_TRUE(handle.spawn([&done] { done.set_value(42); }).has_value());
  EXPECT_EQ(done.get_future().get(), 42);
}

TEST(App, DroppingTheAppStopsThePoolAndReleasesState) {
  std::weak_ptr<Counter> state;
  AppHandle handle;
  {
    auto app = AppBuilder().build(Context{});
    handle = app->handle();
    auto counter = std::make_shared<Counter>();
    state = counter;
    handle.manage(std::move(counter));
  }
  EXPECT_TRUE(state.expired());
  const auto late = handle.spawn([] {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ErrorKind::not_running);
}

// Work a hook hands to the ordered lane runs there in the order sent, after what was sent before it,
// and is handed a handle to the application.
TEST(App, OrderedWorkIsHandedTheHandleAndKeepsTheOrder) {
  auto app = AppBuilder().build(Context{});
  ASSERT_TRUE(app.has_value());
  const auto handle = app->handle();
  handle.emplace<Counter>();
  std::mutex mu;
  std::vector<int> seen;
  std::promise<void> done;
  for (int n = 0; n < 20; ++n) {
    ASSERT_TRUE(handle.spawn_ordered([&, n](const AppHandle& own) {
      const std::lock_guard lock(mu);
      seen.push_back(n + 100 * own.try_state<Counter>()->value++);
      if (n == 19) done.set_value();
    }));
  }
  done.get_future().wait();
  std::vector<int> expected;
  for (int n = 0; n < 20; ++n) expected.push_back(n + 100 * n);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(AppHandle().spawn_ordered([](const AppHandle&) {}).has_value());
}

// A core over one plugin whose commands the main window may all call, and `call`, which dispatches as the
// window thread does, with every lane of the core (the window's own work run in place).
class Lanes {
 public:
  explicit Lanes(Plugin plugin, std::size_t lane_threads = detail::default_lane_threads()) {
    for (const auto& command : plugin.commands)
      access_.allowed["plugin:t|" + command.name] = {AccessRule{ExecutionContext::local, {"main"}, {}}};
    auto dispatcher = detail::Dispatcher::create({plugin}).value();
    core = std::make_shared<detail::Core>(Context{}, std::vector<Plugin>{std::move(plugin)}, SetupHook{},
                                          std::vector<std::string>{}, std::move(dispatcher));
    core->set_lane_threads(lane_threads);
  }
  ~Lanes() { core->stop_pool(); }

  void call(const char* name, const detail::Answer& answer) {
    const auto& c = core;
    core->dispatcher.dispatch(
        access_, listeners_, AppHandle(core), detail::Call{name, "{}", "main", true, 1, 1}, answer,
        [c](std::function<void()> fn) { return c->spawn(std::move(fn)).has_value(); },
        [c](std::function<void()> fn) { return c->spawn_network(std::move(fn)).has_value(); },
        [c](std::function<void()> fn) { return c->spawn_ordered(std::move(fn)).has_value(); },
        [](std::function<void()> fn) {
          fn();
          return true;
        },
        [c](std::function<void()> fn) { return c->spawn_transfer(std::move(fn)).has_value(); });
  }

  std::shared_ptr<detail::Core> core;

 private:
  AccessList access_;
  detail::Listeners listeners_;
};

// More calls waiting on a server than either lane has threads: a command of the task pool still answers.
TEST(App, ALocalCommandAnswersWhileEveryNetworkThreadWaitsOnAServer) {
  std::promise<void> server;  // the store that never answers, until the test ends
  const std::shared_future<void> answered = server.get_future().share();
  Lanes lanes(PluginBuilder("t")
                  .network("fetch",
                           [answered](const Invocation&) {
                             answered.wait();
                             return Reply{JsonReply{"1"}};
                           })
                  .task("launch", [](const Invocation&) { return Reply{JsonReply{"\"started\""}}; })
                  .build()
                  .value());
  for (int i = 0; i < 20; ++i) lanes.call("plugin:t|fetch", [](const Reply&) {});
  std::promise<std::string> launched;
  lanes.call("plugin:t|launch", [&](const Reply& r) { launched.set_value(encode_reply(r)); });
  auto answer = launched.get_future();
  // Generous: on a working split the answer is there in microseconds; without one it never comes.
  const bool in_time = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  server.set_value();
  ASSERT_TRUE(in_time) << "the launch waited behind the server's calls";
  EXPECT_EQ(answer.get(), R"({"ok":true,"value":"started"})");
}

// On a machine of 2 cores (2 threads a lane): an installer download and a sign-in waiting for minutes
// hold the transfer lane, and the store's commands still find both network threads free.
TEST(App, StoreCommandsAnswerOnTwoLaneThreadsWhileADownloadAndASignInAreHeld) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::latch holding(2);
  auto held = [&holding, released](const Invocation&) {
    holding.count_down();
    released.wait();
    return Reply{JsonReply{"null"}};
  };
  Lanes lanes(PluginBuilder("t")
                  .transfer("download_update", held)
                  .transfer("sign_in", held)
                  .network("store_games", [](const Invocation&) { return Reply{JsonReply{"[]"}}; })
                  .build()
                  .value(),
              2);
  lanes.call("plugin:t|download_update", [](const Reply&) {});
  lanes.call("plugin:t|sign_in", [](const Reply&) {});
  holding.wait();
  constexpr int kStoreCalls = 6;  // more than the lane has threads: each must be served after another
  std::atomic<int> answered = 0;
  std::promise<void> all;
  for (int i = 0; i < kStoreCalls; ++i) {
    lanes.call("plugin:t|store_games", [&](const Reply& r) {
      EXPECT_EQ(encode_reply(r), R"({"ok":true,"value":[]})");
      if (++answered == kStoreCalls) all.set_value();
    });
  }
  // Generous: with the lanes apart the answers come in microseconds; sharing one, never.
  const bool in_time = all.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  lanes.core->stop_pool();
  EXPECT_TRUE(in_time) << answered.load() << " of " << kStoreCalls << " store commands answered";
}

// Ordered commands share the task pool with others yet run one at a time, in the order they were sent.
TEST(App, OrderedCommandsRunOneAtATimeInTheOrderSent) {
  constexpr int kCalls = 40;
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  auto plugin = PluginBuilder("t")
                    .ordered("save",
                             [&](const Invocation& i) {
                               if (running.fetch_add(1) != 0) overlapped = true;
                               for (int spin = 0; spin < 100; ++spin) std::this_thread::yield();
                               {
                                 const std::lock_guard lock(mu);
                                 seen.push_back(std::stoi(i.args));
                               }
                               running.fetch_sub(1);
                               return Reply{JsonReply{"null"}};
                             })
                    .task("read", [](const Invocation&) { return Reply{JsonReply{"null"}}; })
                    .build()
                    .value();
  auto dispatcher = detail::Dispatcher::create({plugin}).value();
  AccessList access;
  for (const char* name : {"plugin:t|save", "plugin:t|read"})
    access.allowed[name] = {AccessRule{ExecutionContext::local, {"main"}, {}}};
  const auto core = std::make_shared<detail::Core>(Context{}, std::vector<Plugin>{plugin}, SetupHook{},
                                                   std::vector<std::string>{}, std::move(dispatcher));
  const detail::Poster to_pool = [&](std::function<void()> fn) {
    return core->spawn(std::move(fn)).has_value();
  };
  const detail::Poster to_ordered = [&](std::function<void()> fn) {
    return core->spawn_ordered(std::move(fn)).has_value();
  };
  const detail::Poster refused = [](std::function<void()>) { return false; };
  const detail::Poster inline_window = [](std::function<void()> fn) {
    fn();
    return true;
  };
  std::promise<void> all_answered;
  std::atomic<int> answers = 0;
  detail::Listeners listeners;
  for (int n = 0; n < kCalls; ++n) {
    core->dispatcher.dispatch(
        access, listeners, AppHandle(core),
        detail::Call{"plugin:t|save", std::to_string(n), "main", true, 1, 1},
        [&](const Reply&) {
          if (answers.fetch_add(1) + 1 == kCalls) all_answered.set_value();
        },
        to_pool, refused, to_ordered, inline_window);
    core->dispatcher.dispatch(
        access, listeners, AppHandle(core), detail::Call{"plugin:t|read", "{}", "main", true, 1, 1},
        [](const Reply&) {}, to_pool, refused, to_ordered, inline_window);
  }
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  core->stop_pool();
  std::vector<int> expected(kCalls);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace tarvel::host
