// The test-set routes in the order of their table, and the shared pool runner.
#include "tavrin/service/evaluation/routes.hpp"

#include "tavrin/api/json_reply.hpp"
#include "tests_state.hpp"

namespace tavrin::service::evaluation {

// A std::exception from the work or from the runner becomes a 500 reply carrying its text.
// `blocking` is held by reference, so it must outlive the awaited task.
boost::asio::awaitable<api::Response> on_pool(const api::BlockingRunner& blocking,
                                              std::function<api::Response()> work) {
  // Stays the reply if the runner returns without having called `work`.
  api::Response response = api::error_body(500, "the work did not finish");
  try {
    co_await blocking.run([&] { response = work(); });
  } catch (const std::exception& e) {
    response = api::error_body(500, e.what());
  }
  co_return response;
}

api::Router tests_routes(EvaluationHandles handles) {
  // One state goes to the three route groups, so they share the same runner and limits.
  auto state = std::make_shared<TestsState>();
  state->data = std::move(handles.data);
  state->blocking = std::move(handles.blocking);
  state->limits = handles.limits;
  api::Router router;
  add_set_routes(router, state);
  add_run_routes(router, state);
  add_environment_route(router, state);
  return router;
}

}  // namespace tavrin::service::evaluation
