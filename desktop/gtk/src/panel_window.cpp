// The panel window and the app's scheme.
#include "panel_window.hpp"

#include <libsoup/soup.h>

namespace tavrin::desktop::gtk {

void PanelWindow::serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto page = core::serve_embedded_page(path ? path : "");
  if (!page) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page->security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

PanelWindow::PanelWindow(GtkApplication* app, const core::WindowEntry& entry) {
  static const bool registered = [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(core::kAppScheme).c_str(),
                                           &PanelWindow::serve_app_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), std::string(core::kAppScheme).c_str());
    return true;
  }();
  (void)registered;
  window_ = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window_), entry.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), entry.width, entry.height);
  GdkGeometry hints{};
  hints.min_width = entry.min_width;
  hints.min_height = entry.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), entry.resizable);
  if (entry.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // A request to close hides the window; the app goes on in the tray.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  const std::string first = std::string(core::kAppOrigin) + "/" + entry.first_page;
  webkit_web_view_load_uri(view_, first.c_str());
  if (entry.visible) show();
}

void PanelWindow::show() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void PanelWindow::navigate(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

}  // namespace tavrin::desktop::gtk
