// The vision jobs' and streams' shared answers and route table.
#include "job_answers.hpp"

#include <memory>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::vision {

// Builds the plain replies of the job routes and turns a table of JobRoute rows into a router.
// job_routes moves the handles into one shared const object; each route's handler holds it
// together with its own answer function and runs on that object's blocking runner.
Response refuse(unsigned status, std::string_view message) {
  return api::error_body(status, std::string(message));
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response bytes_reply(const Bytes& bytes, std::string_view type) {
  Response r =
      Response::text(200, std::string(type),
                     std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  r.headers.emplace_back("cache-control", "no-store");
  return r;
}

api::Router job_routes(JobRouteHandles handles, std::span<const JobRoute> routes) {
  // A missing running list is made before the handles become const, so all the routes share the
  // same one.
  if (!handles.running) handles.running = std::make_shared<jobs::RunningJobs>();
  auto h = std::make_shared<const JobRouteHandles>(std::move(handles));
  api::Router router;
  // Path and answer are copied out of each row, so the table need not outlive this call.
  for (const JobRoute& route : routes)
    router.route(route.verb, std::string(route.path),
                 jobs::page_route(h->blocking, [h, answer = route.answer](const Request& request) {
                   return answer(*h, request);
                 }));
  return router;
}

}  // namespace tavrin::service::page::vision
