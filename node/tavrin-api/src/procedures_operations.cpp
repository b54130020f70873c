// The procedures of tokens, updates, the door, the audit and joining.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

void add_operation_procedures(Procedures& out, const std::shared_ptr<ClusterBackend>& b) {
  using Ops = ClusterBackend;
  out["GiveTokens"] =
      connect_unary<v1::GiveTokensRequest, v1::GiveTokensResponse>(b, &Ops::give_tokens);
  out["AskForMore"] =
      connect_unary<v1::AskForMoreRequest, v1::AskForMoreResponse>(b, &Ops::ask_for_more);
  out["DismissRequest"] = connect_unary<v1::DismissRequestRequest, v1::DismissRequestResponse>(
      b, &Ops::dismiss_request);
  out["MeasureAll"] =
      connect_unary<v1::MeasureAllRequest, v1::MeasureAllResponse>(b, &Ops::measure_all);
  out["SendUpdate"] =
      connect_unary<v1::SendUpdateRequest, v1::SendUpdateResponse>(b, &Ops::send_update);
  out["StopUpdate"] =
      connect_unary<v1::StopUpdateRequest, v1::StopUpdateResponse>(b, &Ops::stop_update);
  out["OpenDoor"] = connect_unary<v1::OpenDoorRequest, v1::OpenDoorResponse>(b, &Ops::open_door);
  out["ListDoors"] =
      connect_unary<v1::ListDoorsRequest, v1::ListDoorsResponse>(b, &Ops::list_doors);
  out["KnockDoor"] =
      connect_unary<v1::KnockDoorRequest, v1::KnockDoorResponse>(b, &Ops::knock_door);
  out["GetAudit"] = connect_unary<v1::GetAuditRequest, v1::GetAuditResponse>(b, &Ops::get_audit);
  out["CreateCluster"] =
      connect_unary<v1::CreateClusterRequest, v1::CreateClusterResponse>(b, &Ops::create_cluster);
  out["JoinPool"] = connect_unary<v1::JoinPoolRequest, v1::JoinPoolResponse>(b, &Ops::join_pool);
  // A request without a budget gives one with every field at its default.
  out["SetBudget"] = connect_unary<v1::SetBudgetRequest, v1::SetBudgetResponse>(
      b, [](Ops& backend, v1::SetBudgetRequest request) {
        return backend.set_budget(request.budget.value_or_default());
      });
}

}  // namespace tavrin::api
