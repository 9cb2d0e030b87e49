#pragma once
// Single instance: the first process of an application identifier owns it on the user's session bus;
// later processes hand their arguments to it and end.

#include <functional>
#include <string>
#include <vector>

#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/error.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::host {

/// Called on the window thread of the first process, once per later start: that start's arguments
/// (program path first) and its working folder.
using SecondInstanceHandler =
    std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

/// The plugin "single-instance". Its set-up claims `app_id` on the session bus. When another process
/// already holds it, the set-up hands it `argv` and the working folder, waits for it to take them, and
/// ends this process with exit code 0. Without a session bus (or when the bus refuses) this process runs
/// as the only instance. The bus channel is the user's own: other users cannot reach it.
Result<Plugin> single_instance_plugin(std::string app_id, std::vector<std::string> argv,
                                      SecondInstanceHandler on_second_instance);

}  // namespace tarvel::host
