// The procedures of the cluster, its people and its keys.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

void add_cluster_procedures(Procedures& out, const std::shared_ptr<ClusterBackend>& b) {
  using Ops = ClusterBackend;
  out["GetCluster"] =
      connect_unary<v1::GetClusterRequest, v1::GetClusterResponse>(b, &Ops::get_cluster);
  out["CreateTicket"] =
      connect_unary<v1::CreateTicketRequest, v1::CreateTicketResponse>(b, &Ops::create_ticket);
  out["AnswerJoin"] =
      connect_unary<v1::AnswerJoinRequest, v1::AnswerJoinResponse>(b, &Ops::answer_join);
  out["RemoveMember"] =
      connect_unary<v1::RemoveMemberRequest, v1::RemoveMemberResponse>(b, &Ops::remove_member);
  out["UpdateCluster"] =
      connect_unary<v1::UpdateClusterRequest, v1::UpdateClusterResponse>(b, &Ops::update_cluster);
  out["SetPerson"] =
      connect_unary<v1::SetPersonRequest, v1::SetPersonResponse>(b, &Ops::set_person);
  out["SetPolicy"] =
      connect_unary<v1::SetPolicyRequest, v1::SetPolicyResponse>(b, &Ops::set_policy);
  out["SetGroup"] = connect_unary<v1::SetGroupRequest, v1::SetGroupResponse>(b, &Ops::set_group);
  out["SetApiNetwork"] =
      connect_unary<v1::SetApiNetworkRequest, v1::SetApiNetworkResponse>(b, &Ops::set_api_network);
  out["CreateKey"] =
      connect_unary<v1::CreateKeyRequest, v1::CreateKeyResponse>(b, &Ops::create_key);
  out["CreateBatch"] =
      connect_unary<v1::CreateBatchRequest, v1::CreateTicketResponse>(b, &Ops::create_batch);
  out["RevokeKey"] =
      connect_unary<v1::RevokeKeyRequest, v1::RevokeKeyResponse>(b, &Ops::revoke_key);
  out["SaveRecovery"] =
      connect_unary<v1::SaveRecoveryRequest, v1::SaveRecoveryResponse>(b, &Ops::save_recovery);
}

}  // namespace tavrin::api
