#pragma once
// The panel window: a GTK window made from the settings' window entry, with the app's icon, hidden
// until shown and hidden again instead of closed, with a WebKit web view that starts on the
// embedded page, served on the app's own origin with its security policy in each answer's header.
// Where the desktop shows no tray, a bar above the page says so and quits the app, and closing the
// window minimizes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "tavrin/desktop/core/app.hpp"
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
    // The bar's button: ends the app.
    std::function<void()> quit;
  };

  // Made hidden, in the page's background from its first frame; it lives as long as the process.
  PanelWindow(GtkApplication* app, const core::WindowEntry& entry, Handlers handlers = {});
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Restores, shows and focuses it.
  void show();
  // The web view loads `url`.
  void navigate(const std::string& url);
  // Runs `script` in the page; a failure is ignored.
  void run_script(const std::string& script);
  // The start page's state: `script` runs in the app's own page now and after each of its loads.
  void set_start_state(std::string script);
  // With `missing`, the bar that says the desktop shows no tray, and the window shown; without it,
  // no bar (the window stays as it is).
  void set_tray_missing(bool missing);
  // Destroys the window and its web view, so that the view's web processes end; the calls above do
  // nothing after it.
  void close();

  // Answers the app's scheme from the embedded pages, naming the agent's address (a string that
  // lives as long as the process); registered once for the web context.
  static void serve_app_scheme(WebKitURISchemeRequest* request, gpointer agent_api);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

  // True when the page shown is one of the app's own.
  bool showing_app_page() const;

  Handlers handlers_;
  GtkWidget* window_ = nullptr;
  GtkWidget* bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string first_page_;
  std::string start_state_;
  // The app page's background, parsed from the window entry.
  std::optional<GdkRGBA> ground_;
  bool tray_missing_ = false;
};

}  // namespace tavrin::desktop::gtk
