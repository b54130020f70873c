#pragma once
// The panel window: a GTK window made from the settings' window entry, hidden until shown and
// hidden again instead of closed, with a WebKit web view that starts on the embedded page, served
// on the app's own origin with its security policy in each answer's header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/desktop/core/panel.hpp"
#include "tavrin/desktop/core/settings.hpp"

namespace tavrin::desktop::gtk {

class PanelWindow {
 public:
  // What the page's navigations and loads ask of the app; each runs on the event loop and must
  // not block it.
  struct Handlers {
    core::AgentAddress agent;
    // "/__app/update" or "/__app/restart" at the agent.
    std::function<void(core::Navigation)> action;
    // The version of the update that waits, if one does.
    std::function<std::optional<std::string>()> pending_version;
  };

  // Made hidden; it lives as long as the process.
  PanelWindow(GtkApplication* app, const core::WindowEntry& entry, Handlers handlers = {});
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Restores, shows and focuses it.
  void show();
  // The web view loads `url`.
  void navigate(const std::string& url);
  // Runs `script` in the page; a failure is ignored.
  void run_script(const std::string& script);

  // Answers the app's scheme from the embedded pages; registered once for the web context.
  static void serve_app_scheme(WebKitURISchemeRequest* request, gpointer);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

  Handlers handlers_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace tavrin::desktop::gtk
