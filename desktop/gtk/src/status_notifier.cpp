// The StatusNotifierItem and its dbusmenu over GDBus.
#include "status_notifier.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace tavrin::desktop::gtk {
namespace {

// Registration hands the watcher a bus name and no path, so hosts look for the item under this
// well-known path and it must keep this spelling.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the property and the registered object
// have to use the same constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Serves twice in register_with_watcher: as the bus name to call and as the interface of the
// called method.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus holds calls and property reads to this description: a method or property not listed here
// does not reach item_call or item_property, and the value returned for a listed property must
// have the type given here.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The signatures here must agree with the format strings in menu_call: GetLayout's (iias), for
// example, is unpacked there with "(ii@as)" and answered with "(u@(ia{sv}av))". Changing an
// argument on one side alone breaks the call.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// An empty array has no element to take its type from, so the type is passed explicitly. The
// result is a floating reference that the value or answer it is put in takes over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Builds the whole state first (texts, icon, menu tree), then puts the two objects on the bus, and
// only then asks for the name and watches for the watcher, so that a host reading the item right
// after registration finds it complete. The name and watcher callbacks come later from the event
// loop, so a successful return does not mean that a host shows the icon; handlers.host tells that.
// On failure the half-made notifier is destroyed and its destructor undoes the steps taken.
Result<std::unique_ptr<StatusNotifier>> StatusNotifier::create(
    GDBusConnection* bus, std::string id, std::string title, std::string tooltip,
    const core::TrayIconPixels& icon, const std::vector<core::MenuItem>& menu, Handlers handlers) {
  // GApplication has no connection to give when there is no session bus. In setup this error ends
  // the start-up with its message.
  if (!bus) return fail("no session bus for the tray icon");
  std::unique_ptr<StatusNotifier> self(new StatusNotifier);
  // A reference of its own, given back in the destructor, keeps the connection usable for the
  // signals and for unregistering.
  self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  self->id_ = std::move(id);
  self->title_ = std::move(title);
  self->tooltip_ = std::move(tooltip);
  self->handlers_ = std::move(handlers);
  // Goes through set_icon for the byte reordering alone: no object is registered yet, so no signal
  // is sent.
  self->set_icon(icon);
  // The root has to exist before add_nodes runs: dbusmenu gives the root the number 0, and
  // add_nodes numbers the items by the size of nodes_, so the first real item becomes 1.
  self->nodes_[0] = Node{};
  self->nodes_[0].item.kind = core::MenuItem::Kind::Submenu;
  self->add_nodes(menu, 0);

  GError* error = nullptr;
  self->item_info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  // The second description is parsed only if the first one was, so the single test of menu_info_
  // below covers both failures and error is set at most once.
  if (self->item_info_) self->menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, &error);
  if (!self->menu_info_) {
    std::string text = error ? error->message : "unknown";
    g_clear_error(&error);
    return fail("the tray icon's interfaces do not read (" + text + ")");
  }
  // The null third entry is the property setter: both interfaces declare their properties as
  // read-only.
  static const GDBusInterfaceVTable item_vtable{
      &StatusNotifier::on_item_call, &StatusNotifier::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{
      &StatusNotifier::on_menu_call, &StatusNotifier::on_menu_property, nullptr, {}};
  // The raw pointer becomes the callbacks' user data. It stays valid when the unique_ptr is moved
  // to the caller, since the object itself does not move on the heap.
  self->item_object_ = g_dbus_connection_register_object(
      bus, kItemPath, self->item_info_->interfaces[0], &item_vtable, self.get(), nullptr, &error);
  // Same chain as for the descriptions: without the item there is no menu object, so the test of
  // menu_object_ catches either failure with its own error text.
  if (self->item_object_)
    self->menu_object_ = g_dbus_connection_register_object(
        bus, kMenuPath, self->menu_info_->interfaces[0], &menu_vtable, self.get(), nullptr, &error);
  if (!self->menu_object_) {
    std::string text = error ? error->message : "unknown";
    g_clear_error(&error);
    return fail("the tray icon cannot be put on the session bus (" + text + ")");
  }
  // The process id keeps the names of several programs apart on one bus: process 4242 gets
  // org.kde.StatusNotifierItem-4242-1.
  self->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  StatusNotifier* raw = self.get();
  // Owning the name and seeing the watcher come in no fixed order. Each callback sets its flag and
  // tries to register, and the one that comes second gets through.
  self->owned_ = g_bus_own_name_on_connection(
      bus, self->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer p) {
        auto* s = static_cast<StatusNotifier*>(p);
        s->name_owned_ = true;
        s->register_with_watcher();
      },
      nullptr, raw, nullptr);
  // The watch lasts beyond the first registration: when the watcher leaves and comes back, as when
  // a desktop's panel restarts, the appeared callback registers the item anew. GDBus also reports
  // the vanished state at the start if nobody owns the name, so host(false) can arrive without a
  // host(true) before it.
  self->watched_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        auto* s = static_cast<StatusNotifier*>(p);
        s->watcher_there_ = true;
        s->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        auto* s = static_cast<StatusNotifier*>(p);
        s->watcher_there_ = false;
        if (s->handlers_.host) s->handlers_.host(false);
      },
      raw, nullptr);
  return self;
}

// Each step is undone only if it took place, since create also drops notifiers it could not
// finish. The connection goes last because unregistering the objects needs it.
StatusNotifier::~StatusNotifier() {
  if (watched_) g_bus_unwatch_name(watched_);
  if (owned_) g_bus_unown_name(owned_);
  if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
  if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
  if (menu_info_) g_dbus_node_info_unref(menu_info_);
  if (item_info_) g_dbus_node_info_unref(item_info_);
  if (bus_) g_object_unref(bus_);
}

// Flattens the menu depth-first into nodes_, where children are kept as numbers. For the items A,
// B with the child C, and D, the numbers are A 1, B 2, C 3 and D 4, and the root's children are 1,
// 2 and 4. This works only while nodes are added and none removed, as the next number is the size
// of nodes_.
int StatusNotifier::add_nodes(const std::vector<core::MenuItem>& items, int parent) {
  for (const auto& item : items) {
    const int number = static_cast<int>(nodes_.size());
    Node node{number, item, {}};
    // The copy drops its nested items because the node's own list of numbers replaces them; the
    // recursion below reads them from the original item.
    node.item.children.clear();
    nodes_[number] = std::move(node);
    // Items without an id, such as plain separators, cannot be reached by the setters. If two
    // items share an id, the later one is the one found.
    if (!item.id.empty()) numbers_[item.id] = number;
    nodes_[parent].children.push_back(number);
    add_nodes(item.children, number);
  }
  return 0;
}

// Returns null for an unknown id, which the setters take as nothing to do.
StatusNotifier::Node* StatusNotifier::by_id(const std::string& id) {
  const auto it = numbers_.find(id);
  return it == numbers_.end() ? nullptr : &nodes_[it->second];
}

// Does nothing until the bus name is owned and a watcher is present, so both callbacks may call it
// freely. The answer arrives later on the event loop.
void StatusNotifier::register_with_watcher() {
  if (!name_owned_ || !watcher_there_) return;
  // The notifier lives as long as the process: the answer may come to it at any time.
  g_dbus_connection_call(
      bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer p) {
        // A refused or failed registration gives null and reports nothing; in the app the wait
        // started by wait_for_host then runs out and shows the window with its bar.
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        if (!answer) return;
        g_variant_unref(answer);
        auto* s = static_cast<StatusNotifier*>(p);
        if (s->handlers_.host) s->handlers_.host(true);
      },
      this);
}

// Builds the dbusmenu properties of one node afresh from its present state. GetLayout,
// GetGroupProperties, GetProperty and the update signal all use it, so they cannot disagree. The
// result is floating: the caller must put it into another value or sink it.
GVariant* StatusNotifier::properties(const Node& node) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  using K = core::MenuItem::Kind;
  const auto& item = node.item;
  // The root is the invisible container of the menu, so it has no label, only the mark that it has
  // children.
  if (node.number == 0) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  // A separator returns early and so carries no label or enabled state.
  if (item.kind == K::Separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.text.c_str()));
  g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(true));
  if (item.kind == K::Check) {
    g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    // The protocol's toggle state is an integer, 1 for on and 0 for off, not a boolean.
    g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  if (item.kind == K::Submenu)
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// Builds the (number, properties, children) triple of a node, recursively. A depth of 0 gives the
// node alone, 1 adds its direct children, and a negative depth stays at -1 all the way down and
// gives the whole subtree. The number must exist, since at() throws otherwise: GetLayout checks it
// first, and child numbers come from add_nodes.
GVariant* StatusNotifier::layout(int number, int depth) const {
  const Node& node = nodes_.at(number);
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const int child : node.children)
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1));
  return g_variant_new("(i@a{sv}av)", number, properties(node), &children);
}

// Sends to everyone on the bus, since no destination is named. Signals such as NewIcon carry no
// value; the host reads the property again, so the new state must be stored before this is called.
void StatusNotifier::emit_item(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, parameters,
                                nullptr);
}

// Sends all properties of the node, not just the changed one. The null stands for an empty array
// of removed properties, which GVariant accepts because the format spells out the full element
// type.
void StatusNotifier::emit_properties_updated(const Node& node) {
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", node.number, properties(node));
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
}

// This and the other setters take no lock: GDBus calls back on the event loop's thread, and
// LinuxShell moves its calls there through on_loop. An unchanged text sends no signal, which
// spares the host a needless read.
void StatusNotifier::set_tooltip(std::string text) {
  if (text == tooltip_) return;
  tooltip_ = std::move(text);
  emit_item("NewToolTip");
}

// Reorders each pixel from red, green, blue, alpha to the alpha-first order that IconPixmap wants:
// the bytes 10, 20, 30, 255 become 255, 10, 20, 30. The bound i + 3 keeps the loop from reading
// past the end if the size is not a multiple of four.
void StatusNotifier::set_icon(const core::TrayIconPixels& icon) {
  argb_.resize(icon.size());
  for (std::size_t i = 0; i + 3 < icon.size(); i += 4) {
    argb_[i] = icon[i + 3];
    argb_[i + 1] = icon[i];
    argb_[i + 2] = icon[i + 1];
    argb_[i + 3] = icon[i + 2];
  }
  // Zero while create still prepares the notifier; there is no item on the bus then that a host
  // could read again.
  if (item_object_) emit_item("NewIcon");
}

// An unknown id or an unchanged text is ignored without a signal. Otherwise the node is changed
// first, because the signal is built from it.
void StatusNotifier::set_item_text(const std::string& id, std::string text) {
  Node* node = by_id(id);
  if (!node || node->item.text == text) return;
  node->item.text = std::move(text);
  emit_properties_updated(*node);
}

// Follows the same path as set_item_text. The mark changes only through this call, not by the
// click itself, so the app's state decides what the menu shows.
void StatusNotifier::set_item_checked(const std::string& id, bool checked) {
  Node* node = by_id(id);
  if (!node || node->item.checked == checked) return;
  node->item.checked = checked;
  emit_properties_updated(*node);
}

// Answers from the stored state, so a read after a signal gets the new value. Each branch must
// return the type that kItemXml declares.
GVariant* StatusNotifier::item_property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(id_.c_str());
  if (name == "Title") return g_variant_new_string(title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // Copies the bytes, so a later set_icon cannot change an answer that is already under way.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", core::kTrayIconSide, core::kTrayIconSide, bytes);
    return g_variant_builder_end(&b);
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  // The four parts are icon name, icon pixels, title and description. The app's text goes in as
  // the title and the rest stays empty.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(false);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // Fits the names left over, IconName and IconThemePath among them, because they are all strings.
  // A new property of another type needs a branch of its own above.
  return g_variant_new_string("");
}

GVariant* StatusNotifier::menu_property(const std::string& name) const {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  // What is left is IconThemePath, here a list of strings and not the single string that the
  // item's property of the same name is.
  return g_variant_new_strv(nullptr, 0);
}

// Every method is answered with an empty result, also those without any effect here (ContextMenu,
// SecondaryActivate, Scroll), so that the caller does not wait for a reply until it times out.
void StatusNotifier::item_call(const gchar* method, GVariant*, GDBusMethodInvocation* invocation) {
  // The menu opens on the right button only (the host's ContextMenu); a left click shows the
  // window.
  if (g_strcmp0(method, "Activate") == 0 && handlers_.activate) handlers_.activate();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Handles one dbusmenu call and gives exactly one answer on each path; the answer consumes the
// invocation, so nothing borrowed from the parameters may be used after it. The property names
// that hosts ask for are skipped, and they get all properties of a node.
void StatusNotifier::menu_call(const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation) {
  // Only "clicked" has an effect; other events on a known item, such as hovering, are accepted
  // silently. The enabled state is checked here too, because a host may send a click it drew
  // before the item was disabled.
  auto click = [this](gint32 number, const gchar* event) {
    const auto it = nodes_.find(number);
    if (it == nodes_.end()) return false;
    if (g_strcmp0(event, "clicked") == 0 && it->second.item.enabled &&
        !it->second.item.id.empty() && handlers_.menu) {
      // The handler may change the menu: it runs on a copy of the id.
      const std::string id = it->second.item.id;
      handlers_.menu(id);
    }
    return true;
  };
  if (g_strcmp0(method, "GetLayout") == 0) {
    gint32 parent = 0, depth = -1;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    // Guards layout, whose at() would throw for a number that is not in the menu.
    if (!nodes_.contains(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such menu item");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth)));
  } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 number = 0;
    while (g_variant_iter_next(ids, "i", &number)) {
      const auto it = nodes_.find(number);
      // Unknown numbers are left out of the answer instead of failing the whole call.
      if (it != nodes_.end())
        g_variant_builder_add(&out, "(i@a{sv})", number, properties(it->second));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (g_strcmp0(method, "GetProperty") == 0) {
    gint32 number = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &number, &name);
    const auto it = nodes_.find(number);
    GVariant* value = nullptr;
    if (it != nodes_.end()) {
      // Sinking the floating result makes it this function's own, so that it can be released once
      // the wanted property has been taken out.
      GVariant* all = g_variant_ref_sink(properties(it->second));
      value = g_variant_lookup_value(all, name, nullptr);
      g_variant_unref(all);
    }
    // Covers both an unknown item and a property the item does not have, such as toggle-state on
    // an item that is no check item.
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (g_strcmp0(method, "Event") == 0) {
    gint32 number = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &number, &event, nullptr, nullptr);
    // The event name points into the parameters, which the answer below may free, so it is copied
    // first.
    const std::string what = event ? event : "";
    // The answer goes out before the handler runs, so the host does not wait for the handler's
    // work.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    click(number, what.c_str());
  } else if (g_strcmp0(method, "EventGroup") == 0) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are collected with copies of their names and run after the answer, for the same
    // reasons as in Event; they keep their order, and a repeated event runs again.
    std::vector<std::pair<gint32, std::string>> todo;
    gint32 number = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 stamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &number, &event, &data, &stamp)) {
      if (nodes_.contains(number))
        todo.emplace_back(number, event);
      else
        g_variant_builder_add(&errors, "i", number);
      // Each pass receives a new reference to the event's data, which has to be released although
      // the data is not used.
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const auto& [n, e] : todo) click(n, e.c_str());
  } else if (g_strcmp0(method, "AboutToShow") == 0) {
    // No refresh is needed before opening, since the setters announce each change with a signal as
    // it happens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // GDBus already turns away methods that kMenuXml does not list, so this is reached only by one
    // that is described there but has no branch above.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

// The static callbacks only bring GDBus back to the object: self is the pointer that create gave
// as user data on registering.
void StatusNotifier::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<StatusNotifier*>(self)->item_call(method, parameters, invocation);
}

// The error argument can stay unset because item_property has a value for every name; a null
// result would have to come with an error.
GVariant* StatusNotifier::on_item_property(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar* name, GError**,
                                           gpointer self) {
  return static_cast<StatusNotifier*>(self)->item_property(name);
}

void StatusNotifier::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<StatusNotifier*>(self)->menu_call(method, parameters, invocation);
}

GVariant* StatusNotifier::on_menu_property(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar* name, GError**,
                                           gpointer self) {
  return static_cast<StatusNotifier*>(self)->menu_property(name);
}

}  // namespace tavrin::desktop::gtk
