#pragma once
// The assistant's routes of the device's own page: GET "/helper/v1", POST and DELETE
// "/helper/v1/key", GET "/helper/v1/history", POST "/helper/v1/ran", "/helper/v1/limit",
// "/helper/v1/mode" and "/helper/v1/ask"; and its tool servers under "/helper/v1/tools", kept in
// "helper/tools.json". Every route answers only this computer (403 with an empty body otherwise);
// file work and the worker runs go to the blocking runner.
#include <chrono>

#include "tavrin/api/http.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/helper/ask_call.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::helper {

// How long a question and a tool server's check may take.
struct HelperLimits {
  CallLimits question{};
  std::chrono::milliseconds tool_check = device::kToolListingLimit;
  // The node's settings: `TAVRIN_HELPER_SECONDS` and `TAVRIN_TOOL_CHECK_SECONDS` (whole seconds),
  // else 600 and 90.
  static HelperLimits from_environment();
};

using HelperHandles = jobs::LimitedPageHandles<HelperLimits>;

api::Router helper_routes(HelperHandles handles);
// The tool servers' changes of the file take turns within the router: one router per node.
api::Router tool_server_routes(HelperHandles handles);

}  // namespace tavrin::service::page::helper
