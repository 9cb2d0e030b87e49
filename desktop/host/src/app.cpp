/*
 * Forwards the public handles to the shared core and assembles that core. AppBuilder gathers
 * plugins, a setup hook and arguments; build turns them into a core, runs the plugins' own setup
 * and returns an App, whose run enters the window loop. AppHandle keeps the core alive, while
 * Window holds only a label and a weak reference, so each of its calls has to lock the core first.
 */
#include "tarvel/host/app.hpp"

#include <cstdlib>

#include "core.hpp"

namespace tarvel::host {
namespace {

Error gone() {
  return Error{ErrorKind::not_running, {}};
}

}  // namespace

// --- AppHandle --------------------------------------------------------------------------------------

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  // The first value stored for a type stays: a second one for the same type is refused with false,
  // as is any value when the handle has no core.
  return core_ && core_->put_state(type, std::move(value));
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
  return core_ ? core_->get_state(type) : nullptr;
}

Result<void> AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!core_) return std::unexpected(gone());
  return core_->emit(event, std::move(payload_json));
}

Result<void> AppHandle::post(std::function<void()> fn) const {
  if (!core_) return std::unexpected(gone());
  return core_->post(std::move(fn));
}

Result<void> AppHandle::spawn(std::function<void()> fn) const {
  if (!core_) return std::unexpected(gone());
  return core_->spawn(std::move(fn));
}

Result<void> AppHandle::spawn_ordered(std::function<void(const AppHandle&)> fn) const {
  if (!core_) return std::unexpected(gone());
  // Weak: work waiting in the lane keeps no application alive.
  return core_->spawn_ordered([weak = std::weak_ptr<detail::Core>(core_), fn = std::move(fn)] {
    // The lock holds the core for as long as `fn` runs; if the core has gone by then, the work is
    // dropped without a report.
    if (const auto core = weak.lock()) fn(AppHandle(core));
  });
}

void AppHandle::request_exit(int exit_code) const {
  // Without a core there is no loop to leave, so the process ends here and the call does not
  // return.
  if (!core_) std::exit(exit_code);
  core_->request_exit(exit_code);
}

Result<Window> AppHandle::create_window(const WindowOptions& options) const {
  if (!core_) return std::unexpected(gone());
  return core_->create_window(options);
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  if (!core_ || !core_->has_window(label)) return std::nullopt;
  // The window is named by its label, not by a pointer to the widget, so a Window may outlive what
  // it names: later calls look the label up again and report no_such_window.
  return Window(std::string(label), core_);
}

// --- Window -----------------------------------------------------------------------------------------

Window::Window(std::string label, std::weak_ptr<detail::Core> core)
    : label_(std::move(label)), core_(std::move(core)) {}

Result<void> Window::show() const {
  // Holds the core for the length of the call. An application that has ended gives the same error
  // as a closed window.
  const auto core = core_.lock();
  if (!core) return std::unexpected(Error{ErrorKind::no_such_window, label_});
  return core->show_window(label_);
}

Result<void> Window::unminimize() const {
  const auto core = core_.lock();
  if (!core) return std::unexpected(Error{ErrorKind::no_such_window, label_});
  return core->unminimize_window(label_);
}

Result<void> Window::set_focus() const {
  const auto core = core_.lock();
  if (!core) return std::unexpected(Error{ErrorKind::no_such_window, label_});
  return core->focus_window(label_);
}

Result<std::string> Window::url() const {
  const auto core = core_.lock();
  if (!core) return std::unexpected(Error{ErrorKind::no_such_window, label_});
  return core->window_url(label_);
}

// --- AppBuilder and App -----------------------------------------------------------------------------

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::arguments(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Result<App> AppBuilder::build(Context context) {
  // The dispatcher answers "plugin:event|listen" and its counterpart itself, before it looks at
  // plugin commands, so a plugin of that name would be shadowed.
  for (const auto& plugin : plugins_) {
    if (plugin.name == "core" || plugin.name == "event") {
      return std::unexpected(Error{ErrorKind::reserved_plugin_name, plugin.name});
    }
  }
  // Made while plugins_ is still filled, as the next statement moves it into the core. A duplicate
  // name ends the build here, before any plugin's setup has run.
  auto dispatcher = detail::Dispatcher::create(plugins_);
  if (!dispatcher) return std::unexpected(dispatcher.error());
  auto core = std::make_shared<detail::Core>(std::move(context), std::move(plugins_), std::move(setup_),
                                             std::move(args_), std::move(*dispatcher));
  // Created before the setup loop so that a failed setup destroys it on return, which stops the
  // pool and clears the state that earlier plugins stored.
  App app(core);
  const AppHandle handle(core);
  // Setup runs in the order the plugins were added and stops at the first failure. Plugins can
  // store state and spawn tasks here, but the window loop has not started, so post and
  // create_window still report not_running.
  for (const auto& plugin : core->plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(handle); !done) {
      return std::unexpected(Error{ErrorKind::plugin_setup_failed, plugin.name + ": " + done.error()});
    }
  }
  return app;
}

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  // Managed values may hold handles to the core; dropping them breaks that cycle.
  if (core_) {
    // The pool stops first, so that no task is still using the values being cleared. A moved-from
    // App has no core and skips both steps.
    core_->stop_pool();
    core_->clear_state();
  }
}

AppHandle App::handle() const {
  return AppHandle(core_);
}

Result<int> App::run() {
  return core_->run();
}

}  // namespace tarvel::host
