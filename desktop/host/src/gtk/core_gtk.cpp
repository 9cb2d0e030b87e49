// The window thread's half of the core: the GTK loop, windows with their web views, the custom scheme
// and the page's message channel.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

#include "../core.hpp"
#include "../gpu.hpp"
#include "../json_text.hpp"
#include "../page_script.hpp"
#include "tarvel/host/origin.hpp"

namespace tarvel::host::detail {

namespace {

struct View {
  std::string label;
  std::uint64_t id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  NavigationHandler on_navigation;
  std::weak_ptr<Core> core;
};

// What a late answer needs. WebKit's objects are not thread-safe: a PendingReply lives in the window
// thread's table of open calls and only a number naming it travels with the call to other threads.
// No script context is kept: see deliver.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, std::uint64_t v)
      : reply(webkit_script_message_reply_ref(r)), view(v) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  std::uint64_t view;
};

using Closure = std::function<void()>;

gboolean run_closure(gpointer data) {
  (*static_cast<Closure*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_closure(gpointer data) {
  delete static_cast<Closure*>(data);
}

}  // namespace

struct GtkState {
  std::atomic<bool> accepting{false};
  std::thread::id window_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
  std::uint64_t next_view = 1;
  // The page calls not answered yet, by call number: window thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingReply>> open_calls;
  std::uint64_t next_call = 1;
  int exit_code = 0;
  bool closing = false;
  bool automation = false;
  std::optional<std::string> setup_error;

  bool on_window_thread() const { return std::this_thread::get_id() == window_thread; }

  View* find(std::string_view label) const {
    const auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }
  View* find(std::uint64_t id) const {
    for (const auto& [label, view] : views) {
      if (view->id == id) return view.get();
    }
    return nullptr;
  }
  static GtkState& of(Core& core) { return *core.gtk_; }

  std::uint64_t open_call(std::unique_ptr<PendingReply> pending) {
    assert(on_window_thread());
    const std::uint64_t number = next_call++;
    open_calls.emplace(number, std::move(pending));
    return number;
  }
  // The one answer a call gets; null when it was answered already or its page has gone.
  std::unique_ptr<PendingReply> close_call(std::uint64_t number) {
    assert(on_window_thread());
    const auto it = open_calls.find(number);
    if (it == open_calls.end()) return nullptr;
    auto pending = std::move(it->second);
    open_calls.erase(it);
    return pending;
  }
  // Unanswered calls of a page that is gone: releasing their replies settles them in WebKit.
  void drop_calls(std::uint64_t view) {
    assert(on_window_thread());
    std::erase_if(open_calls, [view](const auto& entry) { return entry.second->view == view; });
  }

  void quit(int code) {
    exit_code = code;
    if (loop != nullptr) g_main_loop_quit(loop);
  }
};

namespace {

// --- the custom scheme ------------------------------------------------------------------------------

const std::string& own_origin() {
  static const std::string origin = std::string(kScheme) + "://" + std::string(kHost);
  return origin;
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_own_origin(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not this application's page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = serve_page(core->context.pages, core->context.policy, path == nullptr ? "/" : path);
  if (!response) {
    const std::string text = response.error().describe();
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(response->body.size());
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status), "OK");
  webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
  // Once headers are set WebKit ignores the content type above, so it is among them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // A local scheme's module scripts load in CORS mode even from the same origin; allow our origin only.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", own_origin().c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the page's messages ----------------------------------------------------------------------------

std::optional<std::string> string_member(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

std::uint64_t id_member(JSCValue* object) {
  JSCValue* value = jsc_value_object_get_property(object, "id");
  std::uint64_t id = 0;
  if (value != nullptr && jsc_value_is_number(value)) {
    const double number = jsc_value_to_double(value);
    if (number >= 0 && number < 9007199254740992.0) id = static_cast<std::uint64_t>(number);
  }
  if (value != nullptr) g_object_unref(value);
  return id;
}

// The envelope travels as the text of the reply's error, which the page script reads as the answer. A
// script value made for a late answer (a call waiting out a request's time-out) corrupted the engine's
// heap, the launcher dying in its allocator; the text form makes no script object on our side.
void deliver(const PendingReply& pending, Reply reply) {
  const std::string text = encode_reply(std::move(reply));
  webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* view = static_cast<View*>(data);
  const auto core = view->core.lock();
  if (!core) return TRUE;  // not keeping the reply answers the page
  const auto name = jsc_value_is_object(message) ? string_member(message, "cmd") : std::nullopt;
  const auto args = jsc_value_is_object(message) ? string_member(message, "args") : std::nullopt;
  auto pending = std::make_unique<PendingReply>(reply, view->id);
  if (!name) {
    deliver(*pending, TextReply{"The message is not a command call"});
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(view->web_view);
  Call call{*name,    args.value_or("{}"), view->label, uri != nullptr && is_own_origin(uri),
            view->id, id_member(message)};
  const std::weak_ptr<Core> weak = core;
  const std::uint64_t number = GtkState::of(*core).open_call(std::move(pending));
  // Copies of the answer end on whichever thread ran the call; they hold nothing of WebKit's.
  const Answer answer = [weak, number](Reply r) {
    const auto c = weak.lock();
    if (!c) return;
    if (const auto pending = GtkState::of(*c).close_call(number)) deliver(*pending, std::move(r));
  };
  const Poster to_pool = [weak](Closure fn) {
    const auto c = weak.lock();
    return c && c->spawn(std::move(fn)).has_value();
  };
  const Poster to_network = [weak](Closure fn) {
    const auto c = weak.lock();
    return c && c->spawn_network(std::move(fn)).has_value();
  };
  const Poster to_ordered = [weak](Closure fn) {
    const auto c = weak.lock();
    return c && c->spawn_ordered(std::move(fn)).has_value();
  };
  const Poster to_transfer = [weak](Closure fn) {
    const auto c = weak.lock();
    return c && c->spawn_transfer(std::move(fn)).has_value();
  };
  const Poster to_window = [weak](Closure fn) {
    const auto c = weak.lock();
    return c && c->post(std::move(fn)).has_value();
  };
  core->dispatcher.dispatch(core->context.access, core->listeners, AppHandle(core), std::move(call), answer,
                            to_pool, to_network, to_ordered, to_window, to_transfer);
  return TRUE;
}

// --- navigation -------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri == nullptr ? std::string() : std::string(uri);
  const bool allowed = view->on_navigation ? view->on_navigation(url) : is_own_origin(url);
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the old page's listeners and calls are gone with it.
  if (const auto core = view->core.lock()) {
    core->listeners.clear_view(view->id);
    GtkState::of(*core).drop_calls(view->id);
  }
}

void on_window_destroyed(GtkWidget*, gpointer data);

}  // namespace

// --- Core: construction and the loop ----------------------------------------------------------------

Core::Core(Context ctx, std::vector<Plugin> plugin_list, SetupHook setup, std::vector<std::string> arguments,
           Dispatcher d)
    : context(std::move(ctx)),
      plugins(std::move(plugin_list)),
      setup_hook(std::move(setup)),
      args(std::move(arguments)),
      dispatcher(std::move(d)),
      gtk_(std::make_unique<GtkState>()) {
#ifdef TARVEL_AUTOMATION
  for (const auto& arg : args) {
    if (arg == "--automation") gtk_->automation = true;
  }
#endif
}

Core::~Core() = default;

Result<void> Core::post(std::function<void()> fn) {
  if (!gtk_->accepting.load()) return std::unexpected(Error{ErrorKind::not_running, "window loop"});
  // An idle source, never g_main_context_invoke: that would run `fn` at once when called on the window
  // thread, inside whatever called post.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_closure, new Closure(std::move(fn)), drop_closure);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return {};
}

Result<void> Core::emit(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event))
    return std::unexpected(Error{ErrorKind::invalid_event_name, std::string(event)});
  return post([weak = weak_from_this(), name = std::string(event), payload = std::move(payload_json)] {
    const auto core = weak.lock();
    if (!core) return;
    for (const auto& target : core->listeners.targets(name)) {
      const View* view = core->gtk_->find(target.view);
      if (view == nullptr) continue;
      const std::string script = event_script(target.handlers, payload);
      webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void Core::request_exit(int exit_code) {
  const auto posted = post([weak = weak_from_this(), exit_code] {
    if (const auto core = weak.lock()) core->gtk_->quit(exit_code);
  });
  if (!posted) std::exit(exit_code);
}

namespace {

#ifdef TARVEL_AUTOMATION
GtkWidget* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<GtkState*>(data);
  // The driver's session works in the application's first window.
  if (state->views.empty()) return nullptr;
  return GTK_WIDGET(state->views.begin()->second->web_view);
}

// The test build against the project's local store: the page loads the store's pictures itself, over
// TLS from a certificate its test authority made, which the system's trust store doesn't know. The
// store's own server certificate, named by TARVEL_TEST_WEB_CERT, is taken for the loopback host alone;
// every other host, and a shipped build, is checked as always.
void trust_test_store(WebKitWebContext* context) {
  const char* file = std::getenv("TARVEL_TEST_WEB_CERT");  // NOLINT(concurrency-mt-unsafe): start-up
  if (file == nullptr || *file == '\0') return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(file, &error);
  if (certificate == nullptr) {
    g_clear_error(&error);
    return;
  }
  for (const char* host : {"127.0.0.1", "localhost"})
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
  g_object_unref(certificate);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarvel-host");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}
#endif

// Runs right before the loop's first iteration, so the windows exist before anything from outside (an
// automation session, a posted closure) is handled.
bool start_app(Core& core) {
  const AppHandle app(core.shared_from_this());
  if (core.setup_hook) {
    if (auto done = core.setup_hook(app); !done) {
      core.fail_setup(done.error());
      return false;
    }
  }
  for (const auto& plugin : core.plugins) {
    if (plugin.on_event) plugin.on_event(app, RunEvent::ready);
  }
  return true;
}

}  // namespace

void Core::fail_setup(std::string text) {
  gtk_->setup_error = std::move(text);
}

Result<int> Core::run() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return std::unexpected(Error{ErrorKind::no_display, {}});
  GtkState& g = *gtk_;
  g.window_thread = std::this_thread::get_id();
  g.web_context = webkit_web_context_new_ephemeral();
  // The page's process loads our extension from the folder beside the program, when it is there.
  std::error_code error;
  const auto extension =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / TARVEL_WEB_PROCESS_FOLDER;
  if (!error && std::filesystem::is_directory(extension, error))
    webkit_web_context_set_web_extensions_directory(g.web_context, extension.c_str());
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(g.web_context, scheme.c_str(), serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef TARVEL_AUTOMATION
  trust_test_store(g.web_context);
  if (g.automation) {
    webkit_web_context_set_automation_allowed(g.web_context, TRUE);
    g_signal_connect(g.web_context, "automation-started", G_CALLBACK(on_automation_started), &g);
  }
#endif
  g.loop = g_main_loop_new(nullptr, FALSE);
  // Ended by the system (a logout, a task manager's End) the launcher closes as its window's close button
  // closes it, so the plugins' exit steps still note what they must (a running game's last sighting).
  const guint terminated = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<GtkState*>(data)->quit(0);
        return G_SOURCE_CONTINUE;
      },
      &g);
  g.accepting = true;
  if (start_app(*this)) g_main_loop_run(g.loop);
  g.accepting = false;
  g_source_remove(terminated);

  const AppHandle app(shared_from_this());
  for (const auto& plugin : plugins) {
    if (plugin.on_event) plugin.on_event(app, RunEvent::exit);
  }
  stop_pool();
  g.closing = true;
  while (!g.views.empty()) gtk_widget_destroy(g.views.begin()->second->window);
  // Let WebKit finish what closing the views started; bounded, as timers may keep re-arming.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr) != FALSE; ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  g_main_loop_unref(g.loop);
  g.loop = nullptr;
  g_object_unref(g.web_context);
  g.web_context = nullptr;
  clear_state();
  if (g.setup_error) return std::unexpected(Error{ErrorKind::setup_failed, *g.setup_error});
  return g.exit_code;
}

// --- windows ----------------------------------------------------------------------------------------

namespace {

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  const auto core = view->core.lock();
  if (!core) return;
  core->forget_view(view->label);
}

}  // namespace

void Core::forget_view(const std::string& label) {
  GtkState& g = *gtk_;
  const auto it = g.views.find(label);
  if (it == g.views.end()) return;
  View* view = it->second.get();
  listeners.clear_view(view->id);
  g.drop_calls(view->id);
  g_signal_handlers_disconnect_by_data(view->content, view);
  g_signal_handlers_disconnect_by_data(view->web_view, view);
  g_object_unref(view->web_view);
  g_object_unref(view->content);
  g.views.erase(it);
  // Closing the last window ends the application.
  if (g.views.empty() && !g.closing) g.quit(0);
}

Result<Window> Core::create_window(const WindowOptions& options) {
  GtkState& g = *gtk_;
  if (g.web_context == nullptr) return std::unexpected(Error{ErrorKind::not_running, "window loop"});
  assert(g.on_window_thread());
  if (g.find(options.label) != nullptr)
    return std::unexpected(Error{ErrorKind::duplicate_window, options.label});

  auto view = std::make_unique<View>();
  view->label = options.label;
  view->id = g.next_view++;
  view->on_navigation = options.on_navigation;
  view->core = weak_from_this();
  View* v = view.get();

  v->content = webkit_user_content_manager_new();
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(v->content, signal.c_str(), G_CALLBACK(on_message), v);
  const std::string script(injected_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(v->content, user_script);
  webkit_user_script_unref(user_script);

  v->web_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g.web_context, "user-content-manager", v->content,
                   "is-controlled-by-automation", g.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(v->web_view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // With no GPU the engine's GL runs on the CPU: the composited layers' textures and its paint caches
  // then sit in the web process's own memory: hundreds of MiB, rising as a large library is scrolled.
  // Such a window paints the page directly.
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(v->web_view, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->web_view, "create", G_CALLBACK(refuse_new_view), v);
  g_signal_connect(v->web_view, "load-changed", G_CALLBACK(on_load_changed), v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(v->window), options.inner.width, options.inner.height);
  if (options.min_inner) {
    GdkGeometry hints{};
    hints.min_width = options.min_inner->width;
    hints.min_height = options.min_inner->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (const auto& icon = context.icon; icon && icon->width > 0 && icon->height > 0) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                 icon->height, icon->width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(v->window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web_view));
  g_object_ref(v->web_view);  // kept until the window's destroy handler has let go of it
  g_signal_connect(v->window, "destroy", G_CALLBACK(on_window_destroyed), v);
  g.views.emplace(options.label, std::move(view));

  webkit_web_view_load_uri(v->web_view, page_url(options.page).c_str());
  gtk_widget_show_all(v->window);
  return Window(options.label, weak_from_this());
}

bool Core::has_window(std::string_view label) const {
  return gtk_->find(label) != nullptr;
}

Result<void> Core::show_window(std::string_view label) {
  assert(gtk_->views.empty() || gtk_->on_window_thread());
  const View* view = gtk_->find(label);
  if (view == nullptr) return std::unexpected(Error{ErrorKind::no_such_window, std::string(label)});
  gtk_widget_show(view->window);
  return {};
}

Result<void> Core::unminimize_window(std::string_view label) {
  assert(gtk_->views.empty() || gtk_->on_window_thread());
  const View* view = gtk_->find(label);
  if (view == nullptr) return std::unexpected(Error{ErrorKind::no_such_window, std::string(label)});
  gtk_window_deiconify(GTK_WINDOW(view->window));
  return {};
}

Result<void> Core::focus_window(std::string_view label) {
  assert(gtk_->views.empty() || gtk_->on_window_thread());
  const View* view = gtk_->find(label);
  if (view == nullptr) return std::unexpected(Error{ErrorKind::no_such_window, std::string(label)});
  gtk_window_present(GTK_WINDOW(view->window));
  return {};
}

Result<std::string> Core::window_url(std::string_view label) const {
  const View* view = gtk_->find(label);
  if (view == nullptr) return std::unexpected(Error{ErrorKind::no_such_window, std::string(label)});
  const char* uri = webkit_web_view_get_uri(view->web_view);
  return std::string(uri == nullptr ? "" : uri);
}

}  // namespace tarvel::host::detail
