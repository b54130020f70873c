#pragma once
// `JoiningPort`: how devices come into a cluster. A member gives tickets, batch codes and the
// door; a device of no cluster yet lists and knocks at doors, and creates or joins a cluster.
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/cluster.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/port.hpp"

namespace tavrin::api {

// The steps of a join with a ticket: the symbols, then the cluster's name once joined; a failed
// join ends with its refusal.
using JoinClusterStream = StepChannel<v1::JoinClusterResponse>::Stream;

class JoiningPort {
 public:
  virtual ~JoiningPort() = default;

  // A ticket for one device (1 to 600 seconds), which replaces the open invitation.
  virtual Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest request) = 0;
  // The owner's answer to a joining device's symbols; `waited` is false when no join waited for it.
  virtual Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest request) = 0;

  // Operations with a default answer.
  // A code that lets many devices join within hours, into a device group.
  virtual Answer<v1::CreateTicketResponse> create_batch(v1::CreateBatchRequest request);
  // Opens the door for some minutes (0 closes it).
  virtual Later<v1::OpenDoorResponse> open_door(v1::OpenDoorRequest request);
  // The doors heard on the local network, and a knock at one for a ticket.
  virtual Later<v1::ListDoorsResponse> list_doors();
  virtual Later<v1::KnockDoorResponse> knock_door(v1::KnockDoorRequest request);
  // Becoming a member: a new cluster, a public pool, or a cluster by its ticket.
  virtual Later<v1::CreateClusterResponse> create_cluster(v1::CreateClusterRequest request);
  virtual Later<v1::JoinPoolResponse> join_pool(v1::JoinPoolRequest request);
  virtual boost::asio::awaitable<JoinClusterStream> join_cluster(v1::JoinClusterRequest request);
};

}  // namespace tavrin::api
