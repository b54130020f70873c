// The assistant's tool servers: added, checked, switched and removed in "helper/tools.json", each
// asked for its tools through the worker package.
#include <optional>
#include <string>
#include <system_error>

#include <boost/beast/http/verb.hpp>

#include "parts.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/name_rules.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/helper/bodies.hpp"
#include "tavrin/service/page/helper/settings.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::helper {

namespace {

// Each handler loads the whole file, changes the document in memory and writes it back, all under
// the lock `tools_file`, so that two changes at once do not overwrite each other. Asking a server
// for its tools can take long, so adding and rechecking let the lock go for that step, then load
// the file afresh before they store the result. A check that fails is stored in the server's entry
// and does not fail the request. The routes share one state, and all of them run through the
// blocking runner.
constexpr std::size_t kServersMost = 20;
// Counted in bytes after trimming, for the command and the address alike.
constexpr std::size_t kPlaceMost = 2'000;
constexpr std::size_t kToolNameMost = 128;
constexpr std::string_view kOwnTools = "tavrin";
constexpr std::string_view kNoSuchServer = "no such tool server";
constexpr std::string_view kNameTaken = "a server of that name is here already";
// The number stands in the text too, so it changes together with `kServersMost`.
constexpr std::string_view kTooMany = "20 tool servers at most";

fs::path tools_path(const fs::path& data) { return helper_folder(data) / "tools.json"; }

// The file with its defaults: "own" {"look": "on"} and "servers" [] where they are missing or of
// another type; anything that is no object reads as {}. Other keys are kept as they are.
Json load_tools_file(const fs::path& data) {
  const nlohmann::ordered_json read = jobs::read_json_file(tools_path(data));
  // A missing or unreadable file arrives here as null and becomes an empty object, which the next
  // lines fill. Nothing is written on loading: the defaults reach the disk only with the next
  // save.
  Json doc = read.is_object() ? Json(read) : Json::object();
  // Only a missing or mistyped "own" is replaced; an object without "look" stays as it is.
  if (!doc.contains("own") || !doc["own"].is_object()) doc["own"] = {{"look", "on"}};
  if (!doc.contains("servers") || !doc["servers"].is_array()) doc["servers"] = Json::array();
  return doc;
}

// Written whole through "tools.part"; the error's text on failure.
std::optional<std::string> save_tools_file(const fs::path& data, const Json& doc) {
  std::error_code ec;
  // A folder that already exists is no error here, so the first save makes it and later ones pass
  // through.
  fs::create_directories(helper_folder(data), ec);
  if (ec) return ec.message();
  if (auto saved = jobs::write_json_atomic(tools_path(data), nlohmann::ordered_json(doc)); !saved)
    return saved.error().message;
  return std::nullopt;
}

// The server of that name in "servers", or none.
Json* find_server(Json& doc, std::string_view name) {
  // The pointer leads into `doc` and holds only while `doc` lives and its "servers" array is not
  // changed. Entries that are no objects are passed over, and of two with the same name the first
  // is found.
  for (auto& server : doc["servers"])
    if (server.is_object() && server.contains("name") && server["name"] == name) return &server;
  return nullptr;
}

// The server asked for its tools: "checked" now, and "seen" the tools or "error" the reason.
Json check_tool_server(const HelperHandles& handles, Json server) {
  nlohmann::ordered_json request;
  // All three keys are sent. An added server stores the unused one of command and address as "",
  // so null stands only for a key that its entry lacks.
  for (const char* key : {"command", "name", "url"})
    request[key] = server.contains(key) ? nlohmann::ordered_json(server[key]) : nullptr;
  device::ToolListing listing;
  try {
    listing = device::list_server_tools(handles.data, request, handles.limits.tool_check);
  } catch (const std::exception&) {
    // An exception becomes a listing without tools, so it is recorded like any other failed check.
    listing = {std::nullopt, "the check failed"};
  }
  server["checked"] = now_unix_ms();
  if (listing.tools) {
    server["seen"] = Json(*listing.tools);
    server["error"] = nullptr;
  } else {
    // "seen" is left alone here, so the tools of the last good check stay listed beside the new
    // error.
    server["error"] = listing.message;
  }
  return server;
}

Response list_tool_servers(HelperState& state) {
  std::lock_guard lock(state.tools_file);
  return reply(load_tools_file(state.handles.data));
}

Response add_tool_server(HelperState& state, const Request& request) {
  auto added = json::read_body<Added>(request.message.body(), kAdded);
  if (!added) return refuse(400, "give the server a name and its command or address");
  const std::string name(trim_unicode(added->name));
  if (!is_tool_server_name(name)) return refuse(400, kToolServerNameRefusal);
  const std::string command(trim_unicode(added->command));
  const std::string url(trim_unicode(added->url));
  // Equal means both empty or both given. A command with an empty address compares false with true
  // and goes on.
  if (command.empty() == url.empty())
    return refuse(400, "give either the command that starts the server or its address");
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://"))
    return refuse(400, "an address begins with http:// or https://");
  if (command.size() > kPlaceMost || url.size() > kPlaceMost) return refuse(400, "too long");
  // The name and the count are asked before the check and again before the server is kept:
  // two additions at once may both have passed the first asking.
  auto refused = [&name](Json& doc) -> std::optional<Response> {
    // The name is asked first, so a taken name is reported as such even when the list is full.
    // With 19 servers stored one more is let in; with 20 it is refused.
    if (find_server(doc, name)) return refuse(409, kNameTaken);
    if (doc["servers"].size() >= kServersMost) return refuse(409, kTooMany);
    return std::nullopt;
  };
  {
    // The lock ends with this block, so the other routes can use the file while the server is
    // checked.
    std::lock_guard lock(state.tools_file);
    Json doc = load_tools_file(state.handles.data);
    if (auto no = refused(doc)) return std::move(*no);
  }
  // "seen" starts as an empty array because a failed first check does not set it. "tools" holds
  // the switch of each tool by name and is filled by `set_tool_level`.
  Json server = {{"name", name},         {"command", command},      {"url", url},
                 {"on", true},           {"tools", Json::object()}, {"added", now_unix_ms()},
                 {"seen", Json::array()}};
  server = check_tool_server(state.handles, std::move(server));
  std::lock_guard lock(state.tools_file);
  Json doc = load_tools_file(state.handles.data);
  if (auto no = refused(doc)) return std::move(*no);
  doc["servers"].push_back(server);
  if (auto failed = save_tools_file(state.handles.data, doc)) return refuse(500, *failed);
  return reply(server);
}

Response recheck_tool_server(HelperState& state, const Request& request) {
  const std::string name = jobs::path_param(request, "name");
  Json copy;
  {
    std::lock_guard lock(state.tools_file);
    Json doc = load_tools_file(state.handles.data);
    Json* server = find_server(doc, name);
    if (!server) return refuse(404, kNoSuchServer);
    // A copy, since the pointer leads into a document that ends with this block.
    copy = *server;
  }
  copy = check_tool_server(state.handles, std::move(copy));
  std::lock_guard lock(state.tools_file);
  Json doc = load_tools_file(state.handles.data);
  // A server removed during its check stays removed.
  if (Json* server = find_server(doc, name)) *server = copy;
  if (auto failed = save_tools_file(state.handles.data, doc)) return refuse(500, *failed);
  // The result of the check is answered even when the server was removed meanwhile and nothing was
  // stored for it.
  return reply(copy);
}

Response remove_tool_server(HelperState& state, const Request& request) {
  const std::string name = jobs::path_param(request, "name");
  std::lock_guard lock(state.tools_file);
  Json doc = load_tools_file(state.handles.data);
  // The entries to keep are gathered, so duplicates of the name go together and entries that are
  // no objects stay.
  Json kept = Json::array();
  for (auto& server : doc["servers"])
    if (!(server.is_object() && server.contains("name") && server["name"] == name))
      kept.push_back(server);
  // Equal sizes mean that no entry was left out, so the file is not written.
  if (kept.size() == doc["servers"].size()) return refuse(404, kNoSuchServer);
  doc["servers"] = std::move(kept);
  if (auto failed = save_tools_file(state.handles.data, doc)) return refuse(500, *failed);
  return reply(doc);
}

Response set_tool_level(HelperState& state, const Request& request) {
  auto level = json::read_body<Level>(request.message.body(), kLevel);
  if (!level) return refuse(400, "say which tool and whether it is on");
  // The switch of a single tool is stored as this text, while a server's own "on" is stored as a
  // boolean.
  const char* text = level->on ? "on" : "off";
  const std::string name = jobs::path_param(request, "name");
  std::lock_guard lock(state.tools_file);
  Json doc = load_tools_file(state.handles.data);
  // This name is tried before the list and never looked up there.
  if (name == kOwnTools) {
    if (level->tool != "look")
      return refuse(400, "of Tavrin's own tools only reading is turned on or off here");
    doc["own"]["look"] = text;
  } else {
    Json* server = find_server(doc, name);
    if (!server) return refuse(404, kNoSuchServer);
    // Without a tool the switch is for the whole server: {"on": false} turns it off and leaves its
    // tools' own switches as they were.
    if (level->tool.empty()) {
      (*server)["on"] = level->on;
    } else {
      // The name is not compared with "seen", so a switch can be set for a tool that no check has
      // listed.
      if (level->tool.size() > kToolNameMost) return refuse(400, "no such tool");
      if (!server->contains("tools") || !(*server)["tools"].is_object())
        (*server)["tools"] = Json::object();
      (*server)["tools"][level->tool] = text;
    }
  }
  if (auto failed = save_tools_file(state.handles.data, doc)) return refuse(500, *failed);
  return reply(doc);
}

}  // namespace

api::Router tool_server_routes(HelperHandles handles) {
  // Each route's function holds a share of this state, which keeps the lock and the handles alive
  // as long as the router's routes.
  auto state = std::make_shared<HelperState>();
  state->handles = std::move(handles);
  // Taken from the state, because `handles` has been moved from by now.
  const api::BlockingRunner& blocking = state->handles.blocking;
  api::Router router;
  router.route(
      http::verb::get, "/helper/v1/tools",
      jobs::page_route(blocking, [state](const Request&) { return list_tool_servers(*state); }));
  router.route(
      http::verb::post, "/helper/v1/tools",
      jobs::page_route(blocking, [state](const Request& r) { return add_tool_server(*state, r); }));
  router.route(http::verb::delete_, "/helper/v1/tools/{name}",
               jobs::page_route(
                   blocking, [state](const Request& r) { return remove_tool_server(*state, r); }));
  router.route(http::verb::post, "/helper/v1/tools/{name}/check",
               jobs::page_route(
                   blocking, [state](const Request& r) { return recheck_tool_server(*state, r); }));
  router.route(
      http::verb::post, "/helper/v1/tools/{name}/level",
      jobs::page_route(blocking, [state](const Request& r) { return set_tool_level(*state, r); }));
  return router;
}

}  // namespace tavrin::service::page::helper
