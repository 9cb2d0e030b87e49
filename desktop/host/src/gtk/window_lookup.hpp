#pragma once
// Finding the layer's windows from the facilities, which only see labels: a top-level GTK window whose one
// child is a web view. Window thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace tarvel::host::detail {

/// The web view of a layer window, or null for any other window.
inline WebKitWebView* web_view_of(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

/// Calls `visit` for each layer window until it returns true.
inline void for_each_layer_window(const std::function<bool(GtkWindow*, WebKitWebView*)>& visit) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (WebKitWebView* view = web_view_of(window); view != nullptr && visit(window, view)) break;
  }
  g_list_free(toplevels);
}

}  // namespace tarvel::host::detail
