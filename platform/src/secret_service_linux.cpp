// The Secret Service through libsecret's synchronous calls, one at a time in this process.
#include "secret_service.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace tavrin::platform {

namespace {

constexpr int kCallLimitMs = 5'000;  // a keyring that does not answer in time counts as none

std::mutex& keyring_lock() {
  static std::mutex m;
  return m;
}

// Whether a session bus is named, without the X11 start of a new one that GLib would try
// otherwise: the address in the environment, or the user's bus socket of a systemd session.
bool session_bus_named() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "app.tavrin.Credential";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0].name = "target";
    out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return out;
  }();
  return &s;
}

void drop(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// The shared service with its session open, and the default collection when it is unlocked.
struct Opened {
  SecretService* service = nullptr;  // owned
  SecretCollection* collection = nullptr;
  ~Opened() {
    if (collection) g_object_unref(collection);
    if (service) g_object_unref(service);
  }
};

bool open_unlocked(Opened& out) {
  GError* error = nullptr;
  out.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!out.service) {
    drop(error);
    return false;
  }
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(out.service), kCallLimitMs);
  if (!secret_service_ensure_session_sync(out.service, nullptr, &error)) {
    drop(error);
    return false;
  }
  out.collection = secret_collection_for_alias_sync(out.service, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, nullptr, &error);
  drop(error);
  return out.collection && !secret_collection_get_locked(out.collection);
}

// The attributes that name a target's item; they point into `target`.
GHashTable* attributes(const std::string& target) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  return a;
}

}  // namespace

std::optional<Keyring> Keyring::open() {
  if (!session_bus_named()) return std::nullopt;
  std::lock_guard lock(keyring_lock());
  Opened opened;
  if (!open_unlocked(opened)) return std::nullopt;
  return Keyring();
}

bool Keyring::store(std::string_view target, std::string_view value) {
  std::lock_guard lock(keyring_lock());
  Opened opened;
  if (!open_unlocked(opened)) return false;
  const std::string name(target);
  GHashTable* attrs = attributes(name);
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  const std::string label = "Tavrin: " + name;
  SecretItem* item = secret_item_create_sync(opened.collection, schema(), attrs, label.c_str(),
                                             secret, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attrs);
  drop(error);
  if (!item) return false;
  g_object_unref(item);
  return true;
}

std::optional<std::string> Keyring::lookup(std::string_view target) {
  std::lock_guard lock(keyring_lock());
  Opened opened;
  if (!open_unlocked(opened)) return std::nullopt;
  const std::string name(target);
  GHashTable* attrs = attributes(name);
  GError* error = nullptr;
  // No SECRET_SEARCH_UNLOCK: a locked item is passed over rather than prompted for.
  GList* items = secret_service_search_sync(opened.service, schema(), attrs,
                                            SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  g_hash_table_unref(attrs);
  drop(error);
  std::optional<std::string> out;
  for (GList* i = items; i && !out; i = i->next) {
    SecretValue* secret = secret_item_get_secret(SECRET_ITEM(i->data));
    if (!secret) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    if (bytes) out = std::string(bytes, length);
    secret_value_unref(secret);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

void Keyring::clear(std::string_view target) {
  std::lock_guard lock(keyring_lock());
  Opened opened;
  if (!open_unlocked(opened)) return;
  const std::string name(target);
  GHashTable* attrs = attributes(name);
  GError* error = nullptr;
  (void)secret_service_clear_sync(opened.service, schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  drop(error);
}

}  // namespace tavrin::platform
