// The node's joining port: tickets, the owner's answer to a joining device, batch codes and the
// door. A member creates and joins no cluster: those keep their default refusals.
#include "tavrin/common/time.hpp"

#include "port_support.hpp"
#include "tavrin/service/joining/door_ops.hpp"
#include "tavrin/service/joining/join_ops.hpp"
#include "tavrin/service/root/joining_parts.hpp"

namespace tavrin::service::root {
namespace {

class NodeJoining final : public api::JoiningPort {
 public:
  explicit NodeJoining(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest request) override {
    return joining::create_ticket_answer(joining_parts(service_), request);
  }
  Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest request) override {
    return joining::answer_join(joining_parts(service_), request);
  }
  Answer<v1::CreateTicketResponse> create_batch(v1::CreateBatchRequest request) override {
    return joining::create_batch_code(joining_parts(service_), request);
  }
  api::Later<v1::OpenDoorResponse> open_door(v1::OpenDoorRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_,
         request = std::move(request)]() -> boost::asio::awaitable<Answer<v1::OpenDoorResponse>> {
          co_return joining::open_door(joining_parts(s), request, now_unix_ms());
        });
  }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::shared_ptr<api::JoiningPort> node_joining_port(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeJoining>(std::move(service));
}

}  // namespace tavrin::service::root
