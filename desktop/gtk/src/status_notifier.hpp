#pragma once
// The tray icon as a StatusNotifierItem with its menu over com.canonical.dbusmenu, both spoken over
// GDBus on the session bus: the id, tooltip, image and menu a tray host shows, a left click
// (Activate) and the menu's clicks handed to the app. Registered with the StatusNotifierWatcher
// whenever one is on the bus. Every call runs on the event loop's thread.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/desktop/core/shell.hpp"

namespace tavrin::desktop::gtk {

class StatusNotifier {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> menu;
    std::function<void()> activate;
    // True once a tray host took the icon (the watcher answered its registration), false when the
    // watcher leaves the bus.
    std::function<void(bool shown)> host;
  };

  static Result<std::unique_ptr<StatusNotifier>> create(GDBusConnection* bus, std::string id,
                                                        std::string title, std::string tooltip,
                                                        const core::TrayIconPixels& icon,
                                                        const std::vector<core::MenuItem>& menu,
                                                        Handlers handlers);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  void set_tooltip(std::string text);
  void set_icon(const core::TrayIconPixels& icon);
  void set_item_text(const std::string& id, std::string text);
  void set_item_checked(const std::string& id, bool checked);

 private:
  struct Node {
    int number = 0;
    core::MenuItem item;  // without its children
    std::vector<int> children;
  };

  StatusNotifier() = default;
  int add_nodes(const std::vector<core::MenuItem>& items, int parent);
  GVariant* layout(int number, int depth) const;
  GVariant* properties(const Node& node) const;
  GVariant* item_property(const std::string& name) const;
  GVariant* menu_property(const std::string& name) const;
  void item_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void emit_item(const char* signal, GVariant* parameters = nullptr);
  void emit_properties_updated(const Node& node);
  void register_with_watcher();
  Node* by_id(const std::string& id);

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self);

  GDBusConnection* bus_ = nullptr;
  std::string id_, title_, tooltip_, bus_name_;
  std::vector<std::uint8_t> argb_;  // the image as the protocol carries it: ARGB, network order
  std::map<int, Node> nodes_;
  std::map<std::string, int> numbers_;
  guint revision_ = 1;
  Handlers handlers_;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  guint item_object_ = 0, menu_object_ = 0, owned_ = 0, watched_ = 0;
  bool name_owned_ = false, watcher_there_ = false;
};

}  // namespace tavrin::desktop::gtk
