#pragma once
// What the vision jobs' and the streams' routes share: the refusals, a file's
// bytes as the answer, the form free values are kept in, and the table of routes that answer this
// computer on the blocking runner.
#include <span>
#include <string>
#include <string_view>

#include "tavrin/api/http.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/service/page/vision/job_routes.hpp"
#include "tavrin/service/page/vision/served_list.hpp"

namespace tavrin::service::page::vision {

// {"error": message} with the status.
api::Response refuse(unsigned status, std::string_view message);
// The bare status.
api::Response empty(unsigned status);
// 200 with the bytes, of the media type, not cached.
api::Response bytes_reply(const Bytes& bytes, std::string_view type);

// A free-form value kept as a map ordered by key (a gate's rules, a stream's zones).
inline Json by_key(const Json& value) { return Json(nlohmann::json(value)); }

using Answer = api::Response (*)(const JobRouteHandles&, const api::Request&);
struct JobRoute {
  api::http::verb verb;
  std::string_view path;
  Answer answer;
};
// The routes, each an own-page route of the blocking runner (`jobs::page_route`).
api::Router job_routes(JobRouteHandles handles, std::span<const JobRoute> routes);

}  // namespace tavrin::service::page::vision
