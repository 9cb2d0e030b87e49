// The command channel without a window: access first, built-in listen/unlisten, sync and task commands,
// answers always through the window poster.
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace tarvel::host::detail {
namespace {

// Stands in for a thread: posted jobs wait here until a test calls drain(), so the test decides
// when each lane runs and can look at the state in between.
struct Queue {
  std::deque<std::function<void()>> jobs;
  bool open = true;
  Poster poster() {
    // The poster keeps a pointer to this Queue, so the Queue must stay in place for as long as the
    // poster is used.
    return [this](std::function<void()> fn) {
      // A closed queue drops the job and says so with false; the dispatcher turns that into a
      // "could not start" answer.
      if (!open) return false;
      jobs.push_back(std::move(fn));
      return true;
    };
  }
  void drain() {
    while (!jobs.empty()) {
      // The job leaves the deque before it runs, so it may post to this same queue; the loop then
      // runs the new job too.
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

// One plugin with a command of each kind, plus four separate queues, so a test can tell by which
// queue fills where a command was sent.
struct Channel : ::testing::Test {
  Channel() {
    auto plugin =
        PluginBuilder("test")
            .sync("echo", [](const Invocation& i) { return Reply{JsonReply{i.args}}; })
            .sync("who",
                  [](const Invocation& i) {
                    // Joins the names without escaping them, which gives valid JSON only while
                    // they hold no quotes or backslashes. For plugin:test|who from window main the
                    // value is "test/who/main", so the handler sees the plugin and command names
                    // already split.
                    return Reply{JsonReply{"\"" + i.plugin + "/" + i.command + "/" + i.window + "\""}};
                  })
            .task("slow",
                  [](const Invocation&) {
                    return Reply{ErrorReply{"busy", "Wait."}};
                  })
            .network("fetch", [](const Invocation&) { return Reply{JsonReply{"1"}}; })
            .ordered("save", [](const Invocation&) { return Reply{JsonReply{"2"}}; })
            .sync("throws", [](const Invocation&) -> Reply { throw std::runtime_error("x"); })
            .build();
    dispatcher = Dispatcher::create({*plugin}).value();
    // The built-in event commands need a rule like any other. "missing" has a rule but no handler,
    // so a call to it gets past the access check and reaches the "not found" answer.
    for (const std::string name :
         {"plugin:test|echo", "plugin:test|who", "plugin:test|slow", "plugin:test|fetch", "plugin:test|save",
          "plugin:test|throws", "plugin:test|missing", "plugin:event|listen", "plugin:event|unlisten"}) {
      access.allowed[name] = {AccessRule{ExecutionContext::local, {"main"}, {}}};
    }
  }

  // Returns only the answers given before dispatch returns. The callback refers to the local
  // vector, so a job left in a queue by this call must be cleared, not drained; a test that needs
  // the late answer calls dispatch itself. The 7 is the view id under which listeners are
  // recorded.
  std::vector<Reply> call(std::string name, std::string args, std::string window = "main", bool own = true) {
    std::vector<Reply> answers;
    dispatcher.dispatch(
        access, listeners, AppHandle(), Call{std::move(name), std::move(args), std::move(window), own, 7, 1},
        [&](Reply r) { answers.push_back(std::move(r)); }, pool.poster(), network.poster(), ordered.poster(),
        window_queue.poster());
    return answers;
  }

  // Holds an empty dispatcher until the constructor body has built the plugin and replaces it.
  Dispatcher dispatcher = Dispatcher::create({}).value();
  AccessList access;
  Listeners listeners;
  Queue pool;
  Queue network;
  Queue ordered;
  Queue window_queue;
};

std::string text_of(const Reply& r) {
  return encode_reply(r);
}

TEST_F(Channel, RefusesBeforeAnyHandlerRuns) {
  struct Case {
    std::string name;
    std::string window;
    bool own;
  };
  // Each case breaks one condition: a command without a rule, a name that differs only in case, a
  // window the rule does not list, and a call that is not from the own origin. All four get the
  // same text, which does not say which condition failed.
  const Case cases[] = {{"plugin:opener|open_url", "main", true},
                        {"plugin:test|Echo", "main", true},
                        {"plugin:test|echo", "other", true},
                        {"plugin:test|echo", "main", false}};
  for (const auto& c : cases) {
    const auto answers = call(c.name, "{}", c.window, c.own);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(text_of(answers[0]), R"({"ok":false,"error":"Command )" + c.name + R"( not allowed by ACL"})");
  }
  EXPECT_TRUE(pool.jobs.empty());
}

TEST_F(Channel, SyncCommandsAnswerAtOnce) {
  auto answers = call("plugin:test|echo", R"({"a":[1,2]})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(text_of(answers[0]), R"({"ok":true,"value":{"a":[1,2]}})");
  // Empty argument text comes back from echo as {}, so the envelope stays valid JSON.
  answers = call("plugin:test|echo", "");
  EXPECT_EQ(text_of(answers.at(0)), R"({"ok":true,"value":{}})");
  answers = call("plugin:test|who", "{}");
  EXPECT_EQ(text_of(answers.at(0)), R"({"ok":true,"value":"test/who/main"})");
}

TEST_F(Channel, TaskCommandsRunOnThePoolAndAnswerOnTheWindowThread) {
  // Declared here instead of using call(), because the answer arrives only after dispatch has
  // returned and the vector must still exist then.
  std::vector<Reply> answers;
  dispatcher.dispatch(
      access, listeners, AppHandle(), Call{"plugin:test|slow", "{}", "main", true, 7, 1},
      [&](Reply r) { answers.push_back(std::move(r)); }, pool.poster(), network.poster(), ordered.poster(),
      window_queue.poster());
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(pool.jobs.size(), 1u);
  // Runs the handler on the pool's side. Its answer is only posted to the window queue, so answers
  // stays empty until that queue is drained as well.
  pool.drain();
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(window_queue.jobs.size(), 1u);
  window_queue.drain();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(text_of(answers[0]), R"({"ok":false,"error":{"code":"busy","message":"Wait."}})");
}

TEST_F(Channel, NetworkCommandsRunOnTheirOwnLane) {
  EXPECT_TRUE(call("plugin:test|fetch", "{}").empty());
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_EQ(network.jobs.size(), 1u);
  network.jobs.clear();  // its answer would reach a call() that has returned
  // With the lane closed the refusal comes within dispatch itself, so call() can return it.
  network.open = false;
  EXPECT_EQ(text_of(call("plugin:test|fetch", "{}").at(0)),
            R"({"ok":false,"error":"Command plugin:test|fetch could not start"})");
}

TEST_F(Channel, OrderedCommandsRunOnTheirOwnLane) {
  EXPECT_TRUE(call("plugin:test|save", "{}").empty());
  // Both other lanes must stay empty: a save that landed there would lose its place among the
  // ordered commands.
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_TRUE(network.jobs.empty());
  EXPECT_EQ(ordered.jobs.size(), 1u);
  ordered.jobs.clear();
  ordered.open = false;
  EXPECT_EQ(text_of(call("plugin:test|save", "{}").at(0)),
            R"({"ok":false,"error":"Command plugin:test|save could not start"})");
}

TEST_F(Channel, StoppedPoolMissingCommandAndThrowingHandlerAnswerWithText) {
  pool.open = false;
  EXPECT_EQ(text_of(call("plugin:test|slow", "{}").at(0)),
            R"({"ok":false,"error":"Command plugin:test|slow could not start"})");
  EXPECT_EQ(text_of(call("plugin:test|missing", "{}").at(0)),
            R"({"ok":false,"error":"Command plugin:test|missing not found"})");
  // The exception stops at the dispatcher, and its text "x" does not appear in the answer.
  EXPECT_EQ(text_of(call("plugin:test|throws", "{}").at(0)),
            R"({"ok":false,"error":"Command plugin:test|throws failed"})");
}

TEST_F(Channel, ListenAndUnlistenTrackHandlersPerView) {
  EXPECT_EQ(text_of(call("plugin:event|listen", R"({"event":"a:b","handler":1})").at(0)),
            R"({"ok":true,"value":null})");
  call("plugin:event|listen", R"({"event":"a:b","handler":2})");
  call("plugin:event|listen", R"({"event":"c","handler":3})");
  auto targets = listeners.targets("a:b");
  // Two listens from view 7 for "a:b" make one target with handlers 1 and 2, not two targets.
  // Removing handler 1 leaves {2} and does not touch "c".
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].view, 7u);
  EXPECT_EQ(targets[0].handlers, (std::vector<std::uint64_t>{1, 2}));
  call("plugin:event|unlisten", R"({"event":"a:b","handler":1})");
  EXPECT_EQ(listeners.targets("a:b").at(0).handlers, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(listeners.targets("c").size(), 1u);
  // Drops what the view still has registered, without an unlisten for each handler.
  listeners.clear_view(7);
  EXPECT_TRUE(listeners.targets("c").empty());
  EXPECT_EQ(
      text_of(call("plugin:event|listen", R"({"event":"bad name","handler":1})").at(0)),
      R"({"ok":false,"error":"Command plugin:event|listen needs {event, handler} with a valid event name"})");
}

// The two refusals come at different steps: a reserved name fails in build(), while a duplicate
// can only show in Dispatcher::create, where the plugins meet.
TEST(Plugins, ReservedAndDuplicateNamesAreRefused) {
  for (const std::string name : {"core", "event"}) {
    const auto built = PluginBuilder(name).build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, ErrorKind::reserved_plugin_name);
  }
  const auto a = PluginBuilder("play").build().value();
  const auto twice = Dispatcher::create({a, a});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, ErrorKind::duplicate_plugin);
}

}  // namespace
}  // namespace tarvel::host::detail
