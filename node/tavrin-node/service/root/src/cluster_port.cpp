// The node's cluster port: the cluster's state and watch, its people, policy, groups and keys,
// the audit, the tokens, the measurements, the recovery file and the metrics page.
#include "tavrin/accounts/audit.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/agreed.hpp"

#include "port_support.hpp"
#include "tavrin/service/people/api_keys.hpp"
#include "tavrin/service/people/cluster_settings.hpp"
#include "tavrin/service/people/policy_ops.hpp"
#include "tavrin/service/people/recovery_ops.hpp"
#include "tavrin/service/people/remove_member.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/token_asks.hpp"
#include "tavrin/service/root/metrics_parts.hpp"
#include "tavrin/service/root/people_parts.hpp"
#include "tavrin/service/root/sources.hpp"
#include "tavrin/service/root/watch_parts.hpp"

namespace tavrin::service::root {
namespace {

// The audit as this device may show it (the whole on an administrator's device, else what
// concerns this device), from a private copy of the agreed state; none without the cluster log.
struct AuditView {
  accounts::AuditCsv csv;
  std::string organization;  // the cluster's name
};

// Returns nothing when the service runs no cluster log; get_audit and audit_report then fall back
// to the base port's answer. Otherwise both the tables and the name come from one copy of the
// agreed state, so they cannot describe different moments.
std::optional<AuditView> audit_view(const NodeService& service) {
  // Has to come first, because the next step dereferences the consensus part.
  if (!service.runs_raft()) return std::nullopt;
  const consensus::state::Agreed agreed = service.log.consensus->agreed();
  return AuditView{
      accounts::audit_csv_view(agreed, to_hex(service.id().bytes),
                               service.identity.cluster.cluster_id, people::membership_services()),
      agreed.name};
}

// A watch of the cluster whose steps run on the service's executor, where its events arrive.
class WatchOnService : public api::WatchStream {
 public:
  // The watch moves into shared ownership so that each step can hold it by value.
  WatchOnService(boost::asio::any_io_executor executor, ClusterWatch watch)
      : executor_(std::move(executor)), watch_(std::make_shared<ClusterWatch>(std::move(watch))) {}
  // Hops to the service's executor, takes one step of the watch there and hands the result back.
  // The lambda captures the shared pointer and not the stream object, so a step under way still
  // has its watch if the stream goes first.
  boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() override {
    co_return co_await on_service(
        executor_,
        [watch = watch_]() -> boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> {
          // A lambda's captures live in the closure and not in the coroutine's frame, so the
          // closure must last until this await ends. The same holds for the other coroutine
          // lambdas given to on_service.
          co_return co_await watch->next();
        });
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ClusterWatch> watch_;
};

// Adapts the service's people, snapshot, watch and metrics functions to the API's port.
// Membership, policy, group, key and token changes and measure_all go through change_on_service;
// the snapshot, the watch, the metrics, the recovery file and the two request calls go through
// on_service. The audit and the key checks answer directly, without a hop to the executor. Between
// calls the object keeps nothing but its two shared pointers.
class NodeCluster final : public api::ClusterPort {
 public:
  NodeCluster(std::shared_ptr<NodeService> service, std::shared_ptr<const LoopLag> lag)
      : service_(std::move(service)), lag_(std::move(lag)) {}

  api::Later<v1::GetClusterResponse> get_cluster() override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_]() -> boost::asio::awaitable<Answer<v1::GetClusterResponse>> {
          v1::GetClusterResponse response;
          // The sources and the clock are read inside the lambda, so the snapshot shows the moment
          // it runs on the executor and not the moment of the call.
          response.cluster = snapshot::cluster_snapshot(snapshot_sources(*s), now_unix_ms());
          co_return response;
        });
  }
  boost::asio::awaitable<std::unique_ptr<api::WatchStream>> watch_cluster() override {
    // The watch reads the events and the service's state on the service's executor, each step.
    co_return co_await on_service(
        service_->executor(),
        [s = service_]() -> boost::asio::awaitable<std::unique_ptr<api::WatchStream>> {
          // The watch is created on the executor as well, and WatchOnService brings each later
          // next() back to that same executor.
          co_return std::make_unique<WatchOnService>(
              s->executor(), watches::watch_cluster(cluster_watch_parts(s), s->executor()));
        });
  }
  // The operation is built from fresh parts and run through change_on_service; answer_of then
  // turns its outcome into the port's response type. update_cluster and set_person take the same
  // path.
  api::Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest request) override {
    co_return answer_of<v1::RemoveMemberResponse>(co_await change_on_service(
        service_, people::remove_member(people_parts(service_), std::move(request))));
  }
  api::Later<v1::UpdateClusterResponse> update_cluster(v1::UpdateClusterRequest request) override {
    co_return answer_of<v1::UpdateClusterResponse>(co_await change_on_service(
        service_, people::update_cluster(people_parts(service_), std::move(request))));
  }
  api::Later<v1::SetPersonResponse> set_person(v1::SetPersonRequest request) override {
    co_return answer_of<v1::SetPersonResponse>(co_await change_on_service(
        service_, people::set_person(people_parts(service_), std::move(request))));
  }
  // The outcome is returned as it comes: from here to measure_all the operations already give an
  // answer that fits the port, so there is no answer_of step.
  api::Later<v1::SetPolicyResponse> set_policy(v1::SetPolicyRequest request) override {
    co_return co_await change_on_service(
        service_, people::set_policy(people_parts(service_), std::move(request)));
  }
  api::Later<v1::SetGroupResponse> set_group(v1::SetGroupRequest request) override {
    co_return co_await change_on_service(
        service_, people::set_group(people_parts(service_), std::move(request)));
  }
  api::Later<v1::SetApiNetworkResponse> set_api_network(v1::SetApiNetworkRequest request) override {
    co_return co_await change_on_service(
        service_, people::set_api_network(people_parts(service_), std::move(request)));
  }
  api::Later<v1::CreateKeyResponse> create_key(v1::CreateKeyRequest request) override {
    co_return co_await change_on_service(
        service_, people::create_key(people_parts(service_), std::move(request)));
  }
  api::Later<v1::RevokeKeyResponse> revoke_key(v1::RevokeKeyRequest request) override {
    co_return co_await change_on_service(
        service_, people::revoke_key(people_parts(service_), std::move(request)));
  }
  api::Later<v1::GiveTokensResponse> give_tokens(v1::GiveTokensRequest request) override {
    co_return co_await change_on_service(
        service_, people::give_tokens(people_parts(service_), std::move(request)));
  }
  api::Later<v1::MeasureAllResponse> measure_all() override {
    co_return co_await change_on_service(service_, people::measure_all(people_parts(service_)));
  }
  // Goes through on_service, unlike the changes above; dismiss_request does the same.
  api::Later<v1::AskForMoreResponse> ask_for_more(v1::AskForMoreRequest request) override {
    co_return co_await on_service(service_->executor(),
                                  people::ask_for_more(people_parts(service_), std::move(request)));
  }
  api::Later<v1::DismissRequestResponse> dismiss_request(
      v1::DismissRequestRequest request) override {
    co_return co_await on_service(
        service_->executor(), people::dismiss_request(people_parts(service_), std::move(request)));
  }
  Answer<v1::GetAuditResponse> get_audit() override {
    auto view = audit_view(*service_);
    if (!view) return ClusterPort::get_audit();  // the refusal of a device without the log
    v1::GetAuditResponse response;
    // The view belongs to this call alone, so its texts can be moved out instead of copied.
    response.changes_csv = std::move(view->csv.changes_csv);
    response.usage_csv = std::move(view->csv.usage_csv);
    return response;
  }
  // Renders the same view that get_audit returns as tables, so the report covers the same extent
  // of the audit. The cluster's name goes in as the organization.
  Answer<std::string> audit_report() override {
    auto view = audit_view(*service_);
    if (!view) return ClusterPort::audit_report();
    auto pdf = accounts::audit_report_pdf(view->csv, view->organization);
    // A failed rendering is reported as internal, since this call takes no input that the caller
    // could correct.
    if (!pdf) return std::unexpected(Refusal{pdf.error().message, RefusalKind::internal});
    return std::move(*pdf);
  }
  // An Asio awaitable starts only when it is awaited, so the port must still exist at that point.
  // From then on the lambda holds its own shared pointers to the service and the lag, which keeps
  // the raw pointer from lag.get() valid while the page is written.
  boost::asio::awaitable<std::string> metrics() override {
    co_return co_await on_service(
        service_->executor(), [s = service_, lag = lag_]() -> boost::asio::awaitable<std::string> {
          co_return telemetry::metrics_text(metrics_parts(s), lag.get());
        });
  }
  // The request moves into the lambda because it is used only after the hop. save_recovery is
  // called without an await, so it occupies the executor until it returns.
  api::Later<v1::SaveRecoveryResponse> save_recovery(v1::SaveRecoveryRequest request) override {
    co_return co_await on_service(service_->executor(),
                                  [s = service_, request = std::move(request)]()
                                      -> boost::asio::awaitable<Answer<v1::SaveRecoveryResponse>> {
                                    co_return people::save_recovery(people_parts(s), request);
                                  });
  }
  // Judges the key through a fresh log_access() on each call, so no verdict is cached here.
  // check_api_key works the same way but gives the key's record instead of yes or no.
  bool is_api_key(std::string_view key) const override {
    return people::key_is_valid(service_->log_access(), key);
  }
  std::optional<api::ApiKeyRecord> check_api_key(std::string_view key) const override {
    return people::key_record(service_->log_access(), key);
  }

 private:
  std::shared_ptr<NodeService> service_;
  // Reaches metrics_text as a raw pointer, so a null lag would arrive there as null.
  std::shared_ptr<const LoopLag> lag_;
};

}  // namespace

// The port shares ownership of the service, so the service lives at least as long as the port
// returned here.
std::shared_ptr<api::ClusterPort> node_cluster_port(std::shared_ptr<NodeService> service,
                                                    std::shared_ptr<const LoopLag> lag) {
  return std::make_shared<NodeCluster>(std::move(service), std::move(lag));
}

}  // namespace tavrin::service::root
