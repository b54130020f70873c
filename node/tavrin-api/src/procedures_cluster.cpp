// The procedures of the cluster, its people and its keys, and of the tickets that let devices in.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

// Fills the caller's map with unary handlers, each pairing a method name with a request type, a
// response type and a port method. Cluster, people, policy and key calls go to the cluster port;
// tickets, batches and join answers go to the joining port. All are given the same `blocking`
// runner. The map holds its keys as views, so a name must outlive the map, as these literals do,
// and assigning a name already present replaces its handler.
void add_cluster_procedures(Procedures& out, const Ports& ports) {
  const auto& c = ports.cluster;
  const auto& j = ports.joining;
  const auto& run = ports.blocking;
  using Ops = ClusterPort;
  using Joins = JoiningPort;
  out["GetCluster"] =
      connect_unary<v1::GetClusterRequest, v1::GetClusterResponse>(c, &Ops::get_cluster, run);
  out["CreateTicket"] = connect_unary<v1::CreateTicketRequest, v1::CreateTicketResponse>(
      j, &Joins::create_ticket, run);
  out["AnswerJoin"] =
      connect_unary<v1::AnswerJoinRequest, v1::AnswerJoinResponse>(j, &Joins::answer_join, run);
  out["RemoveMember"] =
      connect_unary<v1::RemoveMemberRequest, v1::RemoveMemberResponse>(c, &Ops::remove_member, run);
  out["UpdateCluster"] = connect_unary<v1::UpdateClusterRequest, v1::UpdateClusterResponse>(
      c, &Ops::update_cluster, run);
  out["SetPerson"] =
      connect_unary<v1::SetPersonRequest, v1::SetPersonResponse>(c, &Ops::set_person, run);
  out["SetPolicy"] =
      connect_unary<v1::SetPolicyRequest, v1::SetPolicyResponse>(c, &Ops::set_policy, run);
  out["SetGroup"] =
      connect_unary<v1::SetGroupRequest, v1::SetGroupResponse>(c, &Ops::set_group, run);
  out["SetApiNetwork"] = connect_unary<v1::SetApiNetworkRequest, v1::SetApiNetworkResponse>(
      c, &Ops::set_api_network, run);
  out["CreateKey"] =
      connect_unary<v1::CreateKeyRequest, v1::CreateKeyResponse>(c, &Ops::create_key, run);
  // A batch is answered with the same response type as CreateTicket, so a change to
  // CreateTicketResponse reaches both procedures.
  out["CreateBatch"] =
      connect_unary<v1::CreateBatchRequest, v1::CreateTicketResponse>(j, &Joins::create_batch, run);
  out["RevokeKey"] =
      connect_unary<v1::RevokeKeyRequest, v1::RevokeKeyResponse>(c, &Ops::revoke_key, run);
  out["SaveRecovery"] =
      connect_unary<v1::SaveRecoveryRequest, v1::SaveRecoveryResponse>(c, &Ops::save_recovery, run);
}

}  // namespace tavrin::api
