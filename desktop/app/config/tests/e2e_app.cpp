// A small application on the window layer for the end-to-end test: the real configuration and access
// list, the fixture page, and a "test" plugin granted to the window "main" beside the own plugins.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/app_config/context.hpp"
#include "tarvel/app_config/permissions.hpp"
#include "tarvel/host/app.hpp"
#include "tarvel/host/origin.hpp"

namespace tarvel::host::test {
PageAssets fixture_page();
}

namespace {

using namespace tarvel;

// Set during static initialisation, before main() runs, and therefore on the main thread; where()
// compares against it.
const std::thread::id kMainThread = std::this_thread::get_id();

// Shared state of the application: the plugin's setup creates it, the window's navigation handler
// appends to it, and "refused_navigations" reads it back for the page.
struct RefusedNavigations {
  std::mutex mu;
  std::vector<std::string> urls;  // guarded by mu
};

// Calls the page keeps open: each "held" call answers once the page has called "release" for it (or
// after 30 s).
struct Held {
  std::mutex mu;
  std::condition_variable released;
  // A count rather than a flag: a "release" that arrives before its "held" call is not lost, and
  // each one lets a single call finish.
  int releases = 0;  // guarded by mu
};

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // The length exceeds 1 once an element has been written, so the comma goes between elements
    // only; an empty list gives "[]".
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Registered below both as a sync command and as a task, so the page can see for each kind whether
// it ran on the window's thread.
host::Reply where(const host::Invocation&) {
  return host::JsonReply{std::this_thread::get_id() == kMainThread ? R"({"windowThread":true})"
                                                                   : R"({"windowThread":false})"};
}

// Unlike the own plugins' manifests, this one keeps underscores in the permission names
// ("allow-where_sync") and has no deny permissions.
host::PermissionManifest test_manifest(const std::vector<std::string>& commands) {
  host::PermissionManifest m;
  m.name = "test";
  m.default_set.identifier = "default";
  for (const auto& c : commands) {
    m.permissions["allow-" + c] = {"allow-" + c, {c}, {}};
    m.default_set.permissions.push_back("allow-" + c);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  auto context = app_config::generate_context(host::test::fixture_page());
  if (!context) {
    std::fputs("e2e_app: generated context failed\n", stderr);
    // A different exit code from the 1 used for the later failures tells the two apart.
    return 101;
  }
  const std::vector<std::string> commands = {"answer",     "fail", "emit_from_worker", "where_sync",
                                             "where_task", "held", "release",          "refused_navigations",
                                             "lines"};
  // Works on a copy: only the resolved list in the context is replaced, and that is the part
  // host_context() passes on. The list must be resolved again because the one from
  // generate_context knows nothing of the "test" plugin.
  auto manifests = context->access.manifests;
  manifests.push_back(test_manifest(commands));
  auto capability = app_config::default_capability();
  capability.permissions.emplace_back("test:default");
  const host::Capability capabilities[] = {capability};
  context->access.list = host::resolve_access(manifests, capabilities).value();

  // Both the "held" and the "release" handler capture this pointer by value, so the state lives as
  // long as either of them.
  const auto held = std::make_shared<Held>();
  auto plugin =
      host::PluginBuilder("test")
          .setup([](const host::AppHandle& app) -> std::expected<void, std::string> {
            // Has to exist before the window is created and before "refused_navigations" is
            // called, since both fetch it with try_state and use it without a check.
            app.emplace<RefusedNavigations>();
            return {};
          })
          .sync("answer",
                [](const host::Invocation& call) {
                  return host::Reply{host::JsonReply{
                      R"({"zeta":1,"alpha":[true,null,"caf\u00e9 \"q\""],"args":)" + call.args + "}"}};
                })
          .task("fail",
                [](const host::Invocation&) {
                  return host::Reply{host::ErrorReply{"busy", "The launcher is busy right now."}};
                })
          .task("emit_from_worker",
                [](const host::Invocation& call) {
                  bool sent = false;
                  // Emits from a thread that is not the handler's own. The join below must come
                  // before sent is read, and before the captured references go out of scope.
                  std::jthread worker([&] {
                    sent =
                        call.app.emit("test:ping", R"({"from":"worker","text":"caf\u00e9 \"q\"","n":[1,2]})")
                            .has_value();
                  });
                  worker.join();
                  return sent ? host::Reply{host::JsonReply{"null"}}
                              : host::Reply{host::TextReply{"emit failed"}};
                })
          .task("held",
                [held](const host::Invocation&) {
                  std::unique_lock lock(held->mu);
                  // Gives up the lock while waiting, so "release" can get in, and returns at once
                  // if a release is already counted.
                  held->released.wait_for(lock, std::chrono::seconds(30), [&] { return held->releases > 0; });
                  // A timeout also arrives here, with nothing to take; the check keeps the count
                  // from going below zero.
                  if (held->releases > 0) --held->releases;
                  return host::Reply{host::JsonReply{R"("held")"}};
                })
          .sync("release",
                [held](const host::Invocation&) {
                  std::lock_guard lock(held->mu);
                  ++held->releases;
                  // Wakes every waiting call, but each checks the count again under the lock, so
                  // one release lets one of them through.
                  held->released.notify_all();
                  return host::Reply{host::JsonReply{"null"}};
                })
          // A long answer with one array's elements on lines of their own, as the library's answer comes:
          // {"n":N,"items":[ one line per element ],"tail":[...]}; the elements hold line breaks and commas
          // inside their strings, escaped as JSON has them.
          .task("lines",
                [](const host::Invocation& call) {
                  // A plain text search: the arguments must contain exactly "broken":true, with no
                  // blank after the colon. The same goes for "few" below, which cuts the 40,000
                  // elements to 3.
                  const bool broken = call.args.find("\"broken\":true") != std::string::npos;
                  const int n = call.args.find("\"few\":true") != std::string::npos ? 3 : 40'000;
                  std::string out = R"({"n":)" + std::to_string(n) + R"(,"items":[)";
                  for (int i = 0; i < n; ++i) {
                    // A real line break, so each element starts a new line; the \n inside the raw
                    // string on the next line is a two-character JSON escape and breaks nothing.
                    out += i == 0 ? "\n" : ",\n";
                    out += R"({"i":)" + std::to_string(i) + R"(,"text":"line\nbreak, \"q\"","list":[1,[2]]})";
                  }
                  // Both forms are valid JSON. The normal one puts the closing bracket on a line
                  // of its own and has a "[" inside a string in the tail; the "broken" one closes
                  // the array on the last element's line and breaks the line before "tail"
                  // instead.
                  out += broken ? "],\n\"tail\":[true]}" : "\n],\"tail\":[true,{\"k\":\"[\"}]}";
                  return host::Reply{host::JsonReply{std::move(out)}};
                })
          .sync("where_sync", where)
          .task("where_task", where)
          .sync("refused_navigations",
                [](const host::Invocation& call) {
                  const auto refused = call.app.try_state<RefusedNavigations>();
                  std::lock_guard lock(refused->mu);
                  return host::Reply{host::JsonReply{json_list(refused->urls)}};
                })
          .build();
  if (!plugin) return 1;

  host::AppBuilder builder;
  builder.plugin(std::move(*plugin))
      .arguments({argv + 1, argv + argc})
      .setup([](const host::AppHandle& app) -> std::expected<void, std::string> {
        host::WindowOptions options;
        options.label = "main";
        options.title = "Tarvel Launcher";
        options.inner = {1100, 720};
        options.min_inner = host::Size{640, 480};
        // The state is looked up once, when the handler is made, and the handler keeps the result
        // for later navigations.
        options.on_navigation = [refused = app.try_state<RefusedNavigations>()](std::string_view url) {
          // Own pages and about:blank may load; any other address is recorded and refused.
          if (host::is_own_origin(url) || url == "about:blank") return true;
          std::lock_guard lock(refused->mu);
          refused->urls.emplace_back(url);
          return false;
        };
        if (auto window = app.create_window(options); !window)
          return std::unexpected(window.error().describe());
        return {};
      });
  // Hands over the context with the replaced access list, so the "test" commands are allowed
  // beside the real ones.
  auto app = std::move(builder).build(app_config::host_context(*context));
  if (!app) {
    std::fprintf(stderr, "e2e_app: %s\n", app.error().describe().c_str());
    return 1;
  }
  const auto code = app->run();
  if (!code) {
    std::fprintf(stderr, "e2e_app: %s\n", code.error().describe().c_str());
    return 1;
  }
  // The value that run() yields becomes the exit code of the process.
  return *code;
}
