#pragma once
// The panel window: a GTK window made from the settings' window entry, hidden until shown and
// hidden again instead of closed, with a WebKit web view that starts on the embedded page, served
// on the app's own origin with its security policy in each answer's header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "tavrin/desktop/core/settings.hpp"

namespace tavrin::desktop::gtk {

class PanelWindow {
 public:
  // Made hidden; it lives as long as the process.
  PanelWindow(GtkApplication* app, const core::WindowEntry& entry);
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Restores, shows and focuses it.
  void show();
  // The web view loads `url`.
  void navigate(const std::string& url);

  // Answers the app's scheme from the embedded pages; registered once for the web context.
  static void serve_app_scheme(WebKitURISchemeRequest* request, gpointer);

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace tavrin::desktop::gtk
