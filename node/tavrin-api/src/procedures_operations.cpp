// The procedures of tokens, updates, the door, the audit and joining.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

// Adds unary handlers that draw on four ports: the cluster port for tokens, measuring and the
// audit, the updates port for sending and stopping updates, the joining port for doors, pools and
// new clusters, and the device port for the budget. Most bind a port method directly, with the
// request and response types fixed by the template arguments. All share the `blocking` runner, and
// the order of the entries has no effect because the map is keyed by name.
void add_operation_procedures(Procedures& out, const Ports& ports) {
  const auto& c = ports.cluster;
  const auto& j = ports.joining;
  const auto& u = ports.updates;
  const auto& run = ports.blocking;
  using Ops = ClusterPort;
  using Joins = JoiningPort;
  using Updates = UpdatesPort;
  out["GiveTokens"] =
      connect_unary<v1::GiveTokensRequest, v1::GiveTokensResponse>(c, &Ops::give_tokens, run);
  out["AskForMore"] =
      connect_unary<v1::AskForMoreRequest, v1::AskForMoreResponse>(c, &Ops::ask_for_more, run);
  out["DismissRequest"] = connect_unary<v1::DismissRequestRequest, v1::DismissRequestResponse>(
      c, &Ops::dismiss_request, run);
  out["MeasureAll"] =
      connect_unary<v1::MeasureAllRequest, v1::MeasureAllResponse>(c, &Ops::measure_all, run);
  out["SendUpdate"] =
      connect_unary<v1::SendUpdateRequest, v1::SendUpdateResponse>(u, &Updates::send_update, run);
  out["StopUpdate"] =
      connect_unary<v1::StopUpdateRequest, v1::StopUpdateResponse>(u, &Updates::stop_update, run);
  out["OpenDoor"] =
      connect_unary<v1::OpenDoorRequest, v1::OpenDoorResponse>(j, &Joins::open_door, run);
  out["ListDoors"] =
      connect_unary<v1::ListDoorsRequest, v1::ListDoorsResponse>(j, &Joins::list_doors, run);
  out["KnockDoor"] =
      connect_unary<v1::KnockDoorRequest, v1::KnockDoorResponse>(j, &Joins::knock_door, run);
  out["GetAudit"] =
      connect_unary<v1::GetAuditRequest, v1::GetAuditResponse>(c, &Ops::get_audit, run);
  out["CreateCluster"] = connect_unary<v1::CreateClusterRequest, v1::CreateClusterResponse>(
      j, &Joins::create_cluster, run);
  out["JoinPool"] =
      connect_unary<v1::JoinPoolRequest, v1::JoinPoolResponse>(j, &Joins::join_pool, run);
  // A request without a budget gives one with every field at its default.
  out["SetBudget"] = connect_unary<v1::SetBudgetRequest, v1::SetBudgetResponse>(
      ports.device,
      [](DevicePort& device, v1::SetBudgetRequest request) {
        // The port method takes the budget alone rather than the whole request, which is why a
        // lambda stands here instead of a member pointer.
        return device.set_budget(request.budget.value_or_default());
      },
      run);
}

}  // namespace tavrin::api
