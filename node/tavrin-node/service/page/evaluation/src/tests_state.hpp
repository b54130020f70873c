#pragma once
// What the test-set routes share while the node runs: the ready sets being fetched, the sets being
// made, the evaluations running, and the lock that keeps two starts of one set's run apart.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/service/page/evaluation/test_sets.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::evaluation {

using J = nlohmann::ordered_json;

struct TestsState {
  std::filesystem::path data;
  api::BlockingRunner blocking;
  CallLimits limits;
  jobs::JobSet fetching_sets;
  // Set ids claimed by a making until it has written the set or taken back what it made.
  jobs::JobSet making_sets;
  jobs::RunningJobs running_evaluations;
  // Held from the check that no run of the set goes to the new run's entry in the list.
  std::mutex starting;
};
using State = std::shared_ptr<TestsState>;

// {"error": message} with the status.
inline api::Response error(unsigned status, std::string_view message) {
  return api::error_body(status, std::string(message));
}

// A path parameter of the request's route; empty when it has none of that name.
inline std::string param(const api::Request& request, std::string_view name) {
  return jobs::path_param(request, name);
}

// A route of this computer's own page, its work run on the blocking runner.
using jobs::page_route;

// The routes of the sets themselves and of their runs, each added to `router` in the table's
// order.
void add_set_routes(api::Router& router, const State& state);
void add_run_routes(api::Router& router, const State& state);
void add_environment_route(api::Router& router, const State& state);

}  // namespace tavrin::service::page::evaluation
