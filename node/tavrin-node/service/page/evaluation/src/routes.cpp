// The test-set routes in the order of their table.
#include "tavrin/service/page/evaluation/routes.hpp"

#include "tavrin/api/json_reply.hpp"
#include "tests_state.hpp"

namespace tavrin::service::page::evaluation {

// Moves the handles into one TestsState and hands that same shared state to the set, run and
// environment routes, so that all three groups see the same fetches and running evaluations.
api::Router tests_routes(EvaluationHandles handles) {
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

}  // namespace tavrin::service::page::evaluation
