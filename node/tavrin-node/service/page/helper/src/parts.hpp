#pragma once
// What the assistant's two routers share: their handles, and their JSON answers.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/helper/routes.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::helper {

using Json = nlohmann::json;

struct HelperState {
  HelperHandles handles;
  // Held for each load, change and save of "tools.json"; never across a server's check.
  std::mutex tools_file;
};
using State = std::shared_ptr<HelperState>;

// 200 with the value, the keys of every object in byte order.
inline api::Response reply(const Json& value) {
  return api::json_reply_no_store(200, nlohmann::ordered_json(value));
}
// {"error": message}; a system's text that is not UTF-8 has its bad bytes replaced.
inline api::Response refuse(unsigned status, std::string_view message) {
  return api::error_body(status, lossy_utf8(message));
}

}  // namespace tavrin::service::page::helper
