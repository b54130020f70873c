// The panel window and the app's scheme.
#include "panel_window.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string_view>

#include "window_icons.hpp"

namespace tavrin::desktop::gtk {

// Serves the app's own pages to a web view under the app's scheme and runs the window around it:
// it rules on navigations, runs scripts in loaded pages, places downloads and keeps the window
// alive when the user closes it. The constructor connects the signals before it loads the first
// page. State meant for a page is stored and handed over when a load finishes, because a script
// run earlier would be lost with the page it ran in. The signal handlers hold a bare pointer to
// the PanelWindow, so it must not move. After close() the widget pointers are null, and the other
// methods check for that.
void PanelWindow::serve_app_scheme(WebKitURISchemeRequest* request, gpointer agent_api) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto page =
      core::serve_embedded_page(path ? path : "", *static_cast<const std::string*>(agent_api));
  // Every path has to finish the request, with an error here or with a response below, or the load
  // would hang. The error stays the caller's and is freed here.
  if (!page) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the body, because WebKit may read the stream after this function has returned and
  // `page` is gone.
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Sent as a header, the policy holds for the page from the start.
  soup_message_headers_append(headers, "Content-Security-Policy", page->security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's references; WebKit keeps what it still needs to deliver the page.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

namespace {

// Starts the script in the page's own world and returns at once. There is no callback, so the
// script's result and any exception in it go unnoticed.
void run_in(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A download's page, told once how it ended.
struct DownloadReport {
  // Null when no web view started the download; then nobody is told.
  WebKitWebView* view = nullptr;
  // WebKit emits "finished" after "failed" as well. Without this flag a failed download would be
  // reported a second time, as a success.
  bool told = false;
};

void tell_page(WebKitDownload* download, bool ok) {
  auto* report = static_cast<DownloadReport*>(g_object_get_data(G_OBJECT(download), "tavrin"));
  if (!report || report->told || !report->view) return;
  report->told = true;
  // Stays empty when the download ended before it had a destination.
  std::optional<std::string> path;
  if (const gchar* file = webkit_download_get_destination(download)) {
    // Bytes that are not valid text are replaced.
    gchar* shown = g_filename_display_name(file);
    path = shown;
    g_free(shown);
  }
  run_in(report->view, core::download_report_script(ok, path));
}

}  // namespace

// TRUE means the decision was settled here, FALSE leaves it to WebKit's default. Navigations and
// requests for new windows share the second half, as both carry a navigation action; responses are
// handled first and apart.
gboolean PanelWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<PanelWindow*>(self);
  auto& handlers = window->handlers_;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The agent's empty 404 at "/" would leave the window blank: the start page says instead that
    // the panel is not installed here.
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Images, scripts and frames may fail without replacing the whole page, so only the answer for
    // the main document matters.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
    const gchar* uri = webkit_uri_response_get_uri(response);
    if (!core::is_missing_panel(uri ? uri : "", webkit_uri_response_get_status_code(response),
                                handlers.agent))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    // Stored before the first page is loaded again, so that on_load_changed finds it when that
    // load finishes.
    window->set_start_state(core::start_page_script(core::no_panel_state(handlers.agent)));
    // Loaded once this decision is over.
    g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* w = static_cast<PanelWindow*>(p);
          w->navigate(w->first_page_);
          return G_SOURCE_REMOVE;
        },
        window);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  // Only Allow returns from inside the switch; every other outcome falls to the ignore below, so
  // the view stays on its page.
  switch (core::navigation_for(url, handlers.agent)) {
    case core::Navigation::Allow:
      // A page's request for a new window is not followed.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    case core::Navigation::OpenOutside: core::open_outside(url); break;
    // A page asks for these by navigating to a special address. The handler learns which of the
    // two it was, and the address itself is never loaded.
    case core::Navigation::InstallUpdate:
    case core::Navigation::Restart:
      if (handlers.action) handlers.action(core::navigation_for(url, handlers.agent));
      break;
    case core::Navigation::Refuse: break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void PanelWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<PanelWindow*>(self);
  // From this point the view's address is that of the new page, so showing_app_page() answers for
  // it and not for the page being left.
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The app's own pages lie on its background; the agent's panel is shown as it paints itself,
    // on the web view's own white where it sets no background.
    static const GdkRGBA white{1, 1, 1, 1};
    if (window->ground_)
      webkit_web_view_set_background_color(view,
                                           window->showing_app_page() ? &*window->ground_ : &white);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  run_in(view, std::string(core::kPageMarkerScript));
  // The state is kept after use, so the start page gets it again on each later load; the agent's
  // panel never does.
  if (!window->start_state_.empty() && window->showing_app_page())
    run_in(view, window->start_state_);
  auto& handlers = window->handlers_;
  // Asked after every load: a page opened after the update was found has not seen the script that
  // announced it.
  if (!handlers.pending_version) return;
  if (auto version = handlers.pending_version()) run_in(view, core::panel_update_script(*version));
}

void PanelWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // An existing file makes the download fail instead of being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  auto* report = new DownloadReport{webkit_download_get_web_view(download)};
  // The report hangs on the download object and is deleted with it. tell_page finds it by the same
  // key, so the handlers below need no user data.
  g_object_set_data_full(
      G_OBJECT(download), "tavrin", report,
      +[](gpointer p) { delete static_cast<DownloadReport*>(p); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer) -> gboolean {
                     const auto folder = core::downloads_folder();
                     if (!folder) return FALSE;  // WebKit's own choice
                     // The error code form throws nothing, which matters because this runs inside
                     // a callback from C code. If the folder cannot be made, the download itself
                     // fails and is reported that way.
                     std::error_code ec;
                     std::filesystem::create_directories(*folder, ec);
                     const auto target = core::download_destination(name ? name : "", *folder);
                     // This API takes and gives local paths.
                     webkit_download_set_destination(d, target.c_str());
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) { tell_page(d, false); }),
                   nullptr);
  g_signal_connect(download, "finished",
                   G_CALLBACK(+[](WebKitDownload* d, gpointer) { tell_page(d, true); }), nullptr);
}

namespace {

// The app's icon at every size, for every window of the app.
void set_app_icon(GtkWindow* window) {
  GList* pictures = nullptr;
  for (const auto& icon : window_icons()) {
    // The stream borrows the icon's bytes, which is enough because the picture is fully decoded
    // before the stream is released.
    GInputStream* in = g_memory_input_stream_new_from_data(
        icon.png.data(), static_cast<gssize>(icon.png.size()), nullptr);
    // A size that cannot be decoded is left out and the others are still used.
    if (GdkPixbuf* picture = gdk_pixbuf_new_from_stream(in, nullptr, nullptr))
      pictures = g_list_append(pictures, picture);
    g_object_unref(in);
  }
  // The default list serves windows created without icons of their own. GTK takes its own
  // references, so the list and its pictures are released below.
  gtk_window_set_default_icon_list(pictures);
  gtk_window_set_icon_list(window, pictures);
  g_list_free_full(pictures, g_object_unref);
}

}  // namespace

PanelWindow::PanelWindow(GtkApplication* app, const core::WindowEntry& entry, Handlers handlers)
    : handlers_(std::move(handlers)) {
  // Runs once per process because the default web context is shared by all views: a second
  // "download-started" connection would handle each download twice. The agent's address is
  // therefore the one from the first window created.
  static const bool registered = [this] {
    WebKitWebContext* context = webkit_web_context_get_default();
    // The agent's address lives as long as the process.
    webkit_web_context_register_uri_scheme(context, std::string(core::kAppScheme).c_str(),
                                           &PanelWindow::serve_app_scheme,
                                           new std::string(handlers_.agent.api), nullptr);
    // Pages under the app's scheme are then treated as a secure origin, as HTTPS pages are.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), std::string(core::kAppScheme).c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(&PanelWindow::on_download_started),
                     nullptr);
    return true;
  }();
  (void)registered;
  window_ = gtk_application_window_new(app);
  set_app_icon(GTK_WINDOW(window_));
  // The page's background, on the window and under the web view, so that no light window shows
  // before the page paints.
  if (GdkRGBA ground{}; gdk_rgba_parse(&ground, entry.background.c_str())) ground_ = ground;
  // Only a colour that GDK could parse gets into the style rule; with any other text the window
  // keeps the theme's background.
  if (ground_) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + entry.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_window_set_title(GTK_WINDOW(window_), entry.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), entry.width, entry.height);
  // The flag passed below names the minimum size alone, so GTK ignores the zeros in the other
  // fields.
  GdkGeometry hints{};
  hints.min_width = entry.min_width;
  hints.min_height = entry.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), entry.resizable);
  if (entry.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // A request to close hides the window; the app goes on in the tray. Without a tray the window
  // is the one way back to the app: it is minimized instead.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     // Read at the moment of closing, so a tray that appears or goes away later
                     // changes what the button does.
                     if (static_cast<PanelWindow*>(self)->tray_missing_)
                       gtk_window_iconify(GTK_WINDOW(w));
                     else
                       gtk_widget_hide(w);
                     // Stops GTK's default handling, which would destroy the window and leave
                     // window_, bar_ and view_ pointing at freed widgets.
                     return TRUE;
                   }),
                   this);
  // The widgets below are shown one by one and bar_ is left out, so the warning stays hidden until
  // set_tray_missing(true). Showing everything at once from the window would reveal it.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  bar_ = gtk_info_bar_new_with_buttons(std::string(core::kQuitButton).c_str(), GTK_RESPONSE_CLOSE,
                                       nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar_), GTK_MESSAGE_WARNING);
  GtkWidget* words = gtk_label_new(std::string(core::kNoTrayText).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(words), TRUE);
  gtk_label_set_xalign(GTK_LABEL(words), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar_))), words);
  gtk_widget_show(words);
  // The response number is not looked at: whatever answer the bar gives means quit.
  g_signal_connect(bar_, "response", G_CALLBACK(+[](GtkInfoBar*, gint, gpointer self) {
                     auto& quit = static_cast<PanelWindow*>(self)->handlers_.quit;
                     if (quit) quit();
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(column), bar_, FALSE, FALSE, 0);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (ground_) webkit_web_view_set_background_color(view_, &*ground_);
  // Connected before the first load below, so that load already passes through both handlers.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PanelWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PanelWindow::on_load_changed), this);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show(column);
  // Kept as a member because on_decide_policy returns here when the agent has no panel.
  first_page_ = std::string(core::kAppOrigin) + "/" + entry.first_page;
  webkit_web_view_load_uri(view_, first_page_.c_str());
  // An invisible start still loads the page, so it can be ready when show() is first called.
  if (entry.visible) show();
}

// Covers the three states the window can be in: minimized, hidden, or open behind others.
void PanelWindow::show() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void PanelWindow::navigate(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

void PanelWindow::run_script(const std::string& script) {
  if (view_) run_in(view_, script);
}

bool PanelWindow::showing_app_page() const {
  if (!view_) return false;
  const gchar* uri = webkit_web_view_get_uri(view_);
  // The slash ends the origin, so an address that merely begins with the same characters does not
  // count. Before any load the address is null, which counts as no app page.
  return uri && std::string_view(uri).starts_with(std::string(core::kAppOrigin) + "/");
}

void PanelWindow::set_start_state(std::string script) {
  start_state_ = std::move(script);
  // While a page is loading the script is only stored, and on_load_changed runs it at the end.
  // Once the page has settled no such event would come, so it runs at once.
  if (showing_app_page() && !webkit_web_view_is_loading(view_)) run_in(view_, start_state_);
}

void PanelWindow::set_tray_missing(bool missing) {
  if (!window_) return;
  tray_missing_ = missing;
  gtk_widget_set_visible(bar_, missing);
  // The user has no tray icon to open the window with, so it is brought up now. When the tray
  // comes back, only the bar disappears.
  if (missing) show();
}

void PanelWindow::close() {
  if (!window_) return;
  GtkWidget* window = window_;
  // Cleared before the window is destroyed, because destroying it can emit signals that lead back
  // into this object; they then find null and do nothing. A second close() returns early for the
  // same reason. The bar and the web view go with the window that contains them.
  window_ = bar_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(window);
}

}  // namespace tavrin::desktop::gtk
