// Window-state persistence on GTK: applies the saved state to the open windows at the ready event, then
// follows their configure and state events and writes the file shortly after the last change, when a
// tracked window goes away and at exit.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/host/window.hpp"
#include "tarvel/host/window_state.hpp"
#include "window_lookup.hpp"

namespace tarvel::host {
namespace {

// Quiet time after a change before the file is written, so a drag writes once.
constexpr guint kSaveDelayMs = 400;

// Writes the file on a thread of its own: a slow disk must not hold the window while it is dragged or
// closed. The newest text wins; the thread ends once the last text handed to it is written. `mu_` guards
// `pending_` only and is never held while writing.
class StateWriter {
 public:
  explicit StateWriter(std::filesystem::path file)
      : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;
  ~StateWriter() {
    thread_.request_stop();
    thread_.join();
  }

  void write(std::string text) {
    {
      const std::lock_guard lock(mu_);
      pending_ = std::move(text);
    }
    wake_.notify_one();
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, stop, [this] { return pending_.has_value(); });
      if (!pending_) return;  // stopped with nothing left to write
      std::string text = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      (void)folders::write_file_atomic(file_, text);
      lock.lock();
    }
  }

  const std::filesystem::path file_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::string> pending_;
  std::jthread thread_;  // last: started once the rest is in place
};

struct Tracker;

struct Tracked {
  Tracker* tracker = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
};

// Window thread only.
struct Tracker {
  explicit Tracker(const std::filesystem::path& state_file) : file(state_file), writer(state_file) {}

  std::filesystem::path file;
  WindowStates states;
  std::vector<std::unique_ptr<Tracked>> windows;
  guint pending = 0;
  StateWriter writer;

  ~Tracker() {
    if (pending != 0) g_source_remove(pending);
    for (const auto& t : windows) {
      if (t->window != nullptr) g_signal_handlers_disconnect_by_data(t->window, t.get());
    }
  }

  void save() {
    if (pending != 0) {
      g_source_remove(pending);
      pending = 0;
    }
    writer.write(window_states_text(states));
  }
};

gboolean save_later(gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  tracker->pending = 0;
  tracker->save();
  return G_SOURCE_REMOVE;
}

void schedule_save(Tracker& tracker) {
  if (tracker.pending != 0) g_source_remove(tracker.pending);
  tracker.pending = g_timeout_add(kSaveDelayMs, save_later, &tracker);
}

// Size and position only of the normal window, so a maximised window comes back to its earlier size.
void capture(Tracked& t) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
  const GdkWindowState flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  WindowState& s = t.tracker->states[t.label];
  s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(t.window)) != FALSE;
  s.decorated = gtk_window_get_decorated(t.window) != FALSE;
  if (!s.maximized && !s.fullscreen && (flags & GDK_WINDOW_STATE_ICONIFIED) == 0) {
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(t.window, &width, &height);
    if (width > 0 && height > 0) {
      s.width = static_cast<std::uint32_t>(width);
      s.height = static_cast<std::uint32_t>(height);
    }
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(t.window, &x, &y);
    s.x = x;
    s.y = y;
  }
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  capture(*t);
  schedule_save(*t->tracker);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  return on_configure(nullptr, nullptr, data);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  t->window = nullptr;
  t->tracker->save();
}

// The layer keeps its windows to itself; a tracked window is found as the top-level window whose web
// view shows the page the layer reports for that label.
GtkWindow* find_window(const AppHandle& app, const std::string& label) {
  const auto window = app.window(label);
  if (!window) return nullptr;
  const auto url = window->url();
  if (!url) return nullptr;
  GtkWindow* found = nullptr;
  detail::for_each_layer_window([&](GtkWindow* candidate, WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && *url == uri) found = candidate;
    return found != nullptr;
  });
  return found;
}

// Fits the saved position to a monitor; a display without that place (a monitor since unplugged) keeps
// the window where the window manager put it.
bool on_some_monitor(GtkWindow* window, const WindowState& s) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (s.x >= area.x && s.y >= area.y && s.x < area.x + area.width && s.y < area.y + area.height)
      return true;
  }
  return false;
}

void apply(GtkWindow* window, const WindowState& s) {
  gtk_window_set_decorated(window, s.decorated ? TRUE : FALSE);
  if (s.width > 0 && s.height > 0) {
    gtk_window_resize(window, static_cast<gint>(s.width), static_cast<gint>(s.height));
  }
  if (on_some_monitor(window, s)) gtk_window_move(window, static_cast<gint>(s.x), static_cast<gint>(s.y));
  if (s.maximized) gtk_window_maximize(window);
  if (s.fullscreen) gtk_window_fullscreen(window);
  // A window saved while hidden still opens: hiding the only window would leave nothing to click.
  if (s.visible) gtk_widget_show(GTK_WIDGET(window));
}

struct TrackerHolder {
  std::unique_ptr<Tracker> tracker;
};

}  // namespace

Result<Plugin> window_state_plugin(StateFolder folder, std::vector<std::string> labels) {
  return PluginBuilder("window-state")
      .on_event(
          [folder = std::move(folder), labels = std::move(labels)](const AppHandle& app, RunEvent event) {
            if (event == RunEvent::exit) {
              if (const auto holder = app.try_state<TrackerHolder>(); holder && holder->tracker) {
                for (const auto& t : holder->tracker->windows) {
                  if (t->window != nullptr) capture(*t);
                }
                holder->tracker->save();
                holder->tracker.reset();
              }
              return;
            }
            const auto dir = folder();
            if (!dir) return;
            auto tracker = std::make_unique<Tracker>(*dir / kWindowStateFile);
            if (const auto text = folders::read_file(tracker->file)) {
              if (auto states = read_window_states(*text)) tracker->states = std::move(*states);
            }
            for (const auto& label : labels) {
              GtkWindow* window = find_window(app, label);
              if (window == nullptr) continue;
              if (const auto saved = tracker->states.find(label); saved != tracker->states.end()) {
                apply(window, saved->second);
              }
              auto t = std::make_unique<Tracked>(Tracked{tracker.get(), label, window});
              g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), t.get());
              g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), t.get());
              g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), t.get());
              tracker->windows.push_back(std::move(t));
            }
            auto holder = std::make_shared<TrackerHolder>();
            holder->tracker = std::move(tracker);
            app.manage(holder);
          })
      .build();
}

}  // namespace tarvel::host
