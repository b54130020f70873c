// The service side of the control API.
#include "tavrin/service/node/backend.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "tavrin/commands/audit.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/device/budget_text.hpp"
#include "tavrin/platform/system_facts.hpp"
#include <boost/asio/this_coro.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/models/pull.hpp"
#include "tavrin/service/node/api_keys.hpp"
#include "tavrin/service/node/ask.hpp"
#include "tavrin/service/node/cluster_settings.hpp"
#include "tavrin/service/node/device_watches.hpp"
#include "tavrin/service/node/door_ops.hpp"
#include "tavrin/service/node/join_ops.hpp"
#include "tavrin/service/node/metrics.hpp"
#include "tavrin/service/node/models_ops.hpp"
#include "tavrin/service/node/policy_ops.hpp"
#include "tavrin/service/node/recovery_ops.hpp"
#include "tavrin/service/node/remove_member.hpp"
#include "tavrin/service/node/run_model.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/node/setup.hpp"
#include "tavrin/service/node/sources.hpp"
#include "tavrin/service/node/token_asks.hpp"
#include "tavrin/service/node/update_parts.hpp"
#include "tavrin/service/node/watch.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/updates/update_files.hpp"

namespace tavrin::service::node {

namespace {

// An empty answer, or the refusal.
template <class T>
Answer<T> answer_of(std::optional<Refusal> refused) {
  if (refused) return std::unexpected(std::move(*refused));
  return T{};
}

bool is_device(const protocol::Optional<v1::NodeId>& node, const NodeId& id) {
  return node && std::ranges::equal(node->ed25519_public_key, id.bytes);
}

// The stages of the followed plan that this device runs, and whether it is the plan's head (the
// node of its first stage).
struct PlaceInPlan {
  std::size_t stages = 0;
  bool head = false;
};

PlaceInPlan place_in_plan(const NodeService& service) {
  const auto plan = service.plans.current_view();
  PlaceInPlan place;
  if (!plan) return place;
  const auto& stages = plan->stages;
  place.stages = static_cast<std::size_t>(std::ranges::count_if(
      stages, [&](const v1::Stage& s) { return is_device(s.node, service.id()); }));
  place.head = !stages.empty() && is_device(stages.front().node, service.id());
  return place;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

Answer<v1::SetBudgetResponse> set_service_budget(NodeService& service, const v1::Budget& budget) {
  // A device of a group takes its group's budget; phones keep no cluster state and go on.
  if (service.runs_raft()) {
    if (auto refused =
            refusal_for_group_device(service.log.consensus->agreed(), to_hex(service.id().bytes)))
      return std::unexpected(std::move(*refused));
  }
  // The file first, so that it always holds the last budget accepted.
  if (auto written = device::write_budget(service.device.data, budget); !written)
    return std::unexpected(Refusal{written.error().message, RefusalKind::invalid_argument});
  const auto previous = service.device.budget.with([&](std::optional<v1::Budget>& held) {
    return std::exchange(held, std::optional<v1::Budget>(budget));
  });
  print_line(fmt::format("The budget changed: {} \u2192 {}.\n",
                         device::describe_budget(previous ? &*previous : nullptr),
                         device::describe_budget(&budget)));

  // A device that runs part of the model but not its head, and now offers less, hands its part to
  // the others: the telemetry publisher reports no memory while this holds.
  const std::uint64_t total = platform::memory_total_bytes();
  const auto place = place_in_plan(service);
  const bool handing =
      place.stages > 0 && !place.head && device::budget_offers_less(previous, budget, total);
  if (handing)
    print_line(
        "It offers less than its part of the running model holds: the part goes to the other "
        "devices.\n");
  service.device.handing_away.store(handing);

  service.announce.raise();
  return v1::SetBudgetResponse{};
}

// The audit as this device may show it (the whole on an administrator's device, else what
// concerns this device), from a private copy of the agreed state; none without the cluster log.
struct AuditView {
  commands::AuditCsv csv;
  std::string organization;  // the cluster's name
};

std::optional<AuditView> audit_view(const NodeService& service) {
  if (!service.runs_raft()) return std::nullopt;
  const consensus::state::Agreed agreed = service.log.consensus->agreed();
  return AuditView{
      commands::audit_csv_view(agreed, to_hex(service.id().bytes),
                               service.identity.cluster.cluster_id, people::membership_services()),
      agreed.name};
}

// Runs `work` on `executor` and gives its value back on the caller's executor; at once when the
// caller is there already.
template <class T>
boost::asio::awaitable<T> on_service(boost::asio::any_io_executor executor,
                                     boost::asio::awaitable<T> work) {
  if (executor == co_await boost::asio::this_coro::executor) co_return co_await std::move(work);
  // The value comes back through a shared slot: a stream, for one, cannot be made empty.
  auto slot = std::make_shared<std::optional<T>>();
  co_await boost::asio::co_spawn(
      executor,
      [slot, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        slot->emplace(co_await std::move(work));
      },
      boost::asio::use_awaitable);
  co_return std::move(**slot);
}

// The same for a coroutine function object, kept in this coroutine's frame while its work runs.
template <class Make>
auto on_service(boost::asio::any_io_executor executor, Make make) -> decltype(make()) {
  co_return co_await on_service(executor, make());
}

// A change of the cluster state on a computer whose Raft store halted (a full disk, say) cannot
// reach the log until the store works again, which it does by itself: it is refused at once, as
// unavailable, with the halt's text (which says what to do), before checks that read a state that
// may be old. Runs on the service's executor, where the Raft status is read.
template <class T>
boost::asio::awaitable<T> unless_store_halted(std::shared_ptr<NodeService> s,
                                              boost::asio::awaitable<T> work) {
  const auto& consensus = s->log.consensus;
  if (auto stale =
          consensus && consensus->cluster_log ? consensus->cluster_log->stale() : std::nullopt) {
    Refusal refused{std::move(*stale), RefusalKind::unavailable};
    if constexpr (std::is_same_v<T, std::optional<Refusal>>)
      co_return refused;
    else
      co_return std::unexpected(std::move(refused));
  }
  co_return co_await std::move(work);
}

// A watch of the cluster whose steps run on the service's executor, where its events arrive.
class WatchOnService : public api::WatchStream {
 public:
  WatchOnService(boost::asio::any_io_executor executor, ClusterWatch watch)
      : executor_(std::move(executor)), watch_(std::make_shared<ClusterWatch>(std::move(watch))) {}
  boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() override {
    co_return co_await on_service(
        executor_,
        [watch = watch_]() -> boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> {
          co_return co_await watch->next();
        });
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ClusterWatch> watch_;
};

// The service behind the HTTP servers, which run on threads of their own: every operation that
// waits runs on the service's executor, where its state lives, and the caller resumes on its own.
// A stream is made for the caller's executor, on which it is read. The operations that do not
// wait read the service through the locks of its parts (the agreed state's copy, the named
// values), which any thread may take.
class NodeBackend : public ClusterBackend {
 public:
  NodeBackend(std::shared_ptr<NodeService> service, std::shared_ptr<const LoopLag> lag,
              boost::asio::any_io_executor blocking)
      : service_(std::move(service)), lag_(std::move(lag)), blocking_(std::move(blocking)) {}

  // The coroutine itself moves to the pool and back, so that the work and what it refers to in
  // the caller's frame end together, whatever becomes of the caller meanwhile.
  boost::asio::awaitable<void> run_blocking(std::function<void()> work) override {
    namespace asio = boost::asio;
    if (!blocking_) {
      work();
      co_return;
    }
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(blocking_, asio::use_awaitable));
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (thrown) std::rethrow_exception(thrown);
  }

  boost::asio::awaitable<Answer<v1::GetClusterResponse>> get_cluster() override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_]() -> boost::asio::awaitable<Answer<v1::GetClusterResponse>> {
          v1::GetClusterResponse response;
          response.cluster = snapshot::cluster_snapshot(snapshot_sources(*s), now_unix_ms());
          co_return response;
        });
  }
  Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest request) override {
    return create_ticket_answer(*service_, request);
  }
  Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest request) override {
    return node::answer_join(*service_, request);
  }
  Answer<v1::CreateTicketResponse> create_batch(v1::CreateBatchRequest request) override {
    return create_batch_code(*service_, request);
  }
  boost::asio::awaitable<std::unique_ptr<api::WatchStream>> watch_cluster() override {
    // The watch reads the events and the service's state on the service's executor, each step.
    co_return co_await on_service(
        service_->executor(),
        [s = service_]() -> boost::asio::awaitable<std::unique_ptr<api::WatchStream>> {
          co_return std::make_unique<WatchOnService>(s->executor(),
                                                     node::watch_cluster(s, s->executor()));
        });
  }
  boost::asio::awaitable<Answer<v1::RemoveMemberResponse>> remove_member(
      v1::RemoveMemberRequest request) override {
    co_return answer_of<v1::RemoveMemberResponse>(co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::remove_member(service_, std::move(request)))));
  }
  boost::asio::awaitable<Answer<v1::UpdateClusterResponse>> update_cluster(
      v1::UpdateClusterRequest request) override {
    co_return answer_of<v1::UpdateClusterResponse>(co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::update_cluster(service_, std::move(request)))));
  }
  boost::asio::awaitable<Answer<v1::SetPersonResponse>> set_person(
      v1::SetPersonRequest request) override {
    co_return answer_of<v1::SetPersonResponse>(co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::set_person(service_, std::move(request)))));
  }
  boost::asio::awaitable<Answer<v1::SetPolicyResponse>> set_policy(
      v1::SetPolicyRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::set_policy(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::SetGroupResponse>> set_group(
      v1::SetGroupRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::set_group(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::SetApiNetworkResponse>> set_api_network(
      v1::SetApiNetworkRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::set_api_network(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::CreateKeyResponse>> create_key(
      v1::CreateKeyRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::create_key(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::RevokeKeyResponse>> revoke_key(
      v1::RevokeKeyRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::revoke_key(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::GiveTokensResponse>> give_tokens(
      v1::GiveTokensRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::give_tokens(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::MeasureAllResponse>> measure_all() override {
    co_return co_await on_service(service_->executor(),
                                  unless_store_halted(service_, node::measure_all(service_)));
  }
  boost::asio::awaitable<Answer<v1::AskForMoreResponse>> ask_for_more(
      v1::AskForMoreRequest request) override {
    co_return co_await on_service(service_->executor(),
                                  node::ask_for_more(service_, std::move(request)));
  }
  boost::asio::awaitable<Answer<v1::DismissRequestResponse>> dismiss_request(
      v1::DismissRequestRequest request) override {
    co_return co_await on_service(service_->executor(),
                                  node::dismiss_request(service_, std::move(request)));
  }
  boost::asio::awaitable<Answer<v1::SetBudgetResponse>> set_budget(v1::Budget budget) override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_,
         budget = std::move(budget)]() -> boost::asio::awaitable<Answer<v1::SetBudgetResponse>> {
          auto answer = set_service_budget(*s, budget);
          // The engine's threads follow the cores that the new budget offers.
          if (answer) start_engine_core_adjustment(s);
          co_return answer;
        });
  }
  Answer<v1::GetAuditResponse> get_audit() override {
    auto view = audit_view(*service_);
    if (!view) return ClusterBackend::get_audit();  // the refusal of a device without the log
    v1::GetAuditResponse response;
    response.changes_csv = std::move(view->csv.changes_csv);
    response.usage_csv = std::move(view->csv.usage_csv);
    return response;
  }
  Answer<std::string> audit_report() override {
    auto view = audit_view(*service_);
    if (!view) return ClusterBackend::audit_report();
    auto pdf = commands::audit_report_pdf(view->csv, view->organization);
    if (!pdf) return std::unexpected(Refusal{pdf.error().message, RefusalKind::internal});
    return std::move(*pdf);
  }
  boost::asio::awaitable<std::string> metrics() override {
    co_return co_await on_service(
        service_->executor(), [s = service_, lag = lag_]() -> boost::asio::awaitable<std::string> {
          co_return node::metrics_text(*s, lag.get());
        });
  }
  v1::ListCatalogResponse list_catalog() override { return catalog_response(); }
  boost::asio::awaitable<Answer<v1::ListModelsResponse>> list_models() override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_]() -> boost::asio::awaitable<Answer<v1::ListModelsResponse>> {
          if (!s->stores.models)
            co_return std::unexpected(
                Refusal{"the model store is not open", RefusalKind::internal});
          co_return node::list_models(*s->stores.models);
        });
  }
  Later<v1::FindModelFilesResponse> find_model_files() override {
    co_return co_await on_service(service_->executor(),
                                  node::find_model_files(service_->device.data));
  }
  boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request,
                                                bool from_this_computer) override {
    auto reader = co_await boost::asio::this_coro::executor;
    co_return co_await on_service(
        service_->executor(),
        [s = service_, reader, request = std::move(request),
         from_this_computer]() mutable -> boost::asio::awaitable<PullStream> {
          co_return node::pull_model(s->errands, reader,
                                     store_pull(s->stores.models, models::public_hub()),
                                     std::move(request), from_this_computer);
        });
  }
  boost::asio::awaitable<Answer<v1::SaveRecoveryResponse>> save_recovery(
      v1::SaveRecoveryRequest request) override {
    co_return co_await on_service(service_->executor(),
                                  [s = service_, request = std::move(request)]()
                                      -> boost::asio::awaitable<Answer<v1::SaveRecoveryResponse>> {
                                    co_return node::save_recovery(*s, request);
                                  });
  }
  boost::asio::awaitable<Answer<v1::OpenDoorResponse>> open_door(
      v1::OpenDoorRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_,
         request = std::move(request)]() -> boost::asio::awaitable<Answer<v1::OpenDoorResponse>> {
          co_return node::open_door(*s, request, now_unix_ms());
        });
  }
  Later<api::LoadedUpdate> load_update(std::string file) override {
    co_return co_await on_service(
        service_->executor(),
        updates::load_update(update_rights(service_), service_->device.data, std::move(file)));
  }
  std::optional<std::filesystem::path> upload_folder() const override {
    return updates::updates_path(service_->device.data);
  }
  Later<api::LoadedUpdate> load_update_file(std::filesystem::path file) override {
    co_return co_await on_service(
        service_->executor(),
        updates::load_update_file(update_rights(service_), service_->device.data, std::move(file)));
  }
  Later<v1::SendUpdateResponse> send_update(v1::SendUpdateRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        updates::send_update(update_rights(service_), service_->device.data, request.at_once));
  }
  Later<v1::StopUpdateResponse> stop_update() override {
    co_return co_await on_service(service_->executor(),
                                  updates::stop_update(update_rights(service_)));
  }
  std::optional<std::string> update_file(std::string_view name,
                                         std::string_view version) const override {
    auto bytes = rollout::update_files(rollout_parts(service_), name, version);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                        std::string_view version) const override {
    return rollout::update_installer(rollout_parts(service_), name, version);
  }
  std::string model_style(std::string_view model) const override {
    return model_style_text(service_->device.data, model);
  }
  std::string api_features() const override { return api_features_text(service_->device.data); }
  std::string model_names() const override { return model_names_text(service_->device.data); }
  boost::asio::awaitable<AskStream> ask(v1::AskRequest request) override {
    auto reader = co_await boost::asio::this_coro::executor;
    co_return co_await on_service(
        service_->executor(),
        [s = service_, reader,
         request = std::move(request)]() mutable -> boost::asio::awaitable<AskStream> {
          co_return node::ask(s, std::move(request), reader);
        });
  }
  boost::asio::awaitable<Answer<v1::RunModelResponse>> run_model(
      v1::RunModelRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        unless_store_halted(service_, node::run_model(service_, std::move(request))));
  }
  boost::asio::awaitable<Answer<v1::StopModelResponse>> stop_model() override {
    co_return co_await on_service(service_->executor(),
                                  unless_store_halted(service_, node::stop_model(service_)));
  }
  boost::asio::awaitable<Answer<Embedded>> embeddings(std::string model,
                                                      std::vector<std::string> texts) override {
    co_return co_await on_service(service_->executor(),
                                  node::embeddings(service_, std::move(model), std::move(texts)));
  }
  bool is_api_key(std::string_view key) const override {
    return node::key_is_valid(*service_, key);
  }
  std::optional<api::ApiKeyRecord> check_api_key(std::string_view key) const override {
    return node::key_record(*service_, key);
  }

 private:
  std::shared_ptr<NodeService> service_;
  std::shared_ptr<const LoopLag> lag_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace

std::optional<Refusal> refusal_for_group_device(const consensus::state::Agreed& agreed,
                                                std::string_view device_hex) {
  const auto person = agreed.people.find(std::string(device_hex));
  if (person == agreed.people.end() || person->second.group.empty()) return std::nullopt;
  if (!agreed.groups.contains(person->second.group)) return std::nullopt;
  return Refusal{"this device is in a group: its administrator sets its hours",
                 RefusalKind::permission_denied};
}

std::shared_ptr<ClusterBackend> node_api_backend(std::shared_ptr<NodeService> service,
                                                 std::shared_ptr<const LoopLag> lag,
                                                 boost::asio::any_io_executor blocking) {
  return std::make_shared<NodeBackend>(std::move(service), std::move(lag), std::move(blocking));
}

}  // namespace tavrin::service::node
