#pragma once
// What the data routes' two routers share: the handles, the claims of the busy folders, and the
// small readers of a request.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/data/datasets.hpp"
#include "tavrin/service/page/data/routes.hpp"

namespace tavrin::service::page::data {

// The routes' JSON keeps its keys in the order they are written (the review's routes read theirs
// in byte order and say so).
using Json = nlohmann::ordered_json;

// One lock per data set, taken by each of the set's review requests for its whole work, so that
// two marks, or a mark and an apply, never write over each other.
class ReviewTurns {
 public:
  std::shared_ptr<std::mutex> of(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& turn = turns_[id];
    if (!turn) turn = std::make_shared<std::mutex>();
    return turn;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> turns_;
};

struct Shared {
  DataHandles handles;
  std::shared_ptr<BusyFolders> busy = std::make_shared<BusyFolders>();
  std::shared_ptr<ReviewTurns> review_turns = std::make_shared<ReviewTurns>();
};
using Handles = std::shared_ptr<const Shared>;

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
api::Router review_routes(std::shared_ptr<const Shared> shared);
api::Router synth_routes(std::shared_ptr<const Shared> shared);

}  // namespace tavrin::service::page::data
