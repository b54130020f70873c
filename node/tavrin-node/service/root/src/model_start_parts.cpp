// The parts of a model's start and stop, taken from the running service.
#include "tavrin/service/root/model_start_parts.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/ledger/ledger_tasks.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/root/people_parts.hpp"
#include "tavrin/service/root/planning_parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {
namespace cs = consensus::state;

// Gives the start and stop of a model their view of the service: stores, output, rights and
// planning. Most handles are callbacks that look at the service when they are called, so they see
// its state at that time and not at the time the parts were built. The device's role comes from
// the agreed state when the node runs Raft, and otherwise from the people's admin check.
Result<cs::Role> device_role(const NodeService& service) {
  if (service.runs_raft())
    return people::lookup_person(*service.log.consensus->cluster_log->agreed(),
                                 to_hex(service.id().bytes), service.identity.cluster.cluster_id)
        .role;
  // The admin check answers yes or no or fails: a failure is passed on, and a plain no becomes
  // User.
  auto admin = authorize_caller(service);
  if (!admin) return std::unexpected(admin.error());
  return *admin ? cs::Role::Admin : cs::Role::User;
}

runs::ModelStarts model_starts(const std::shared_ptr<NodeService>& service) {
  runs::ModelStarts parts;
  // The consensus is read only under this check; without Raft, `log` and `apply_wait` keep their
  // defaults.
  if (service->runs_raft()) {
    const auto& cluster_log = service->log.consensus->cluster_log;
    parts.log = ledger::cluster_book_log(cluster_log);
    parts.apply_wait = cluster_log->parts().apply_wait;
  }
  parts.models = service->stores.models;
  parts.output = service->output;
  parts.role = [service] { return device_role(*service); };
  parts.is_admin = [concern = service->people] { return concern->is_admin(); };
  parts.has_cluster_key = [service] { return service->identity.cluster_key.has_value(); };
  parts.highest_version = [board = service->plan_board()](const cs::Agreed& agreed) {
    return planner::highest_plan_version(board, agreed);
  };
  // The planning handles are built at each call, so a plan asked for later works on the handles of
  // that moment.
  parts.plan = [service](store::WindowedModel model, planner::PlanRequest request) {
    return planner::plan_off_the_loop(planning_parts(service), std::move(model), request);
  };
  parts.largest_fit = [service](const store::WindowedModel& model, std::uint32_t conversations,
                                std::uint32_t context, planner::PlanRequest request) {
    // Kept in a local so that the ratios dereferenced below stay alive for the whole search.
    const auto planning = planning_parts(service);
    return planner::largest_conversations_that_fit(planner::planning_views(planning),
                                                   *planning.layer_ratios, model, 1, conversations,
                                                   context, request);
  };
  return parts;
}

}  // namespace tavrin::service::root
