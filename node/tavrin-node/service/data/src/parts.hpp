#pragma once
// What the data routes' two routers share: the handles, the claims of the busy folders, and the
// small readers of a request.
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/data/datasets.hpp"
#include "tavrin/service/data/routes.hpp"

namespace tavrin::service::data {

struct Shared {
  DataHandles handles;
  std::shared_ptr<BusyFolders> busy = std::make_shared<BusyFolders>();
};

// {"error": message}; a system's text that is not UTF-8 has its bad bytes replaced.
inline api::Response refuse(unsigned status, std::string_view message) {
  return api::error_body(status, lossy_utf8(message));
}

// A string member of a record, or `otherwise` when it is missing or not a string.
inline std::string text_or(const nlohmann::ordered_json& meta, const char* key,
                           std::string_view otherwise) {
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

api::Router datasets_routes(std::shared_ptr<const Shared> shared);
api::Router labeling_routes(std::shared_ptr<const Shared> shared);
api::Router synth_routes(std::shared_ptr<const Shared> shared);

}  // namespace tavrin::service::data
