#pragma once
// Data handed to a signal handler with g_signal_connect_data, deleted when the handler is disconnected.

#include <glib-object.h>

namespace tarvel::host {

/// The destroy notifier for data made with `new T{...}`.
template <class T>
void delete_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

}  // namespace tarvel::host
