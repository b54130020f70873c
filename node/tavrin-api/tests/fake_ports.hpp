#pragma once
// Small fakes of the node's ports for the handler tests, one for each port: each answers from
// fields a test fills in and records what it was asked. A test builds the ports it exercises and
// `ports_of` gives every other port its default answers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tavrin/api/ports.hpp"

namespace tavrin::api::testing {

// A watch whose events are given beforehand; it ends after the last.
class ListedWatch final : public WatchStream {
 public:
  explicit ListedWatch(std::vector<v1::WatchClusterResponse> events) : events_(std::move(events)) {}
  boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() override {
    if (at_ == events_.size()) co_return std::nullopt;
    co_return events_[at_++];
  }

 private:
  std::vector<v1::WatchClusterResponse> events_;
  std::size_t at_ = 0;
};

// Every question answers the same steps, then its end (`ask_error` as the last item when set).
class FakeAsk : public AskPort {
 public:
  std::vector<v1::AskResponse> ask_steps;
  std::optional<ApiError> ask_error;
  std::vector<v1::AskRequest> asks;

  boost::asio::awaitable<AskStream> ask(v1::AskRequest request) override {
    asks.push_back(std::move(request));
    auto [sender, stream] =
        StepChannel<v1::AskResponse>::make(co_await boost::asio::this_coro::executor);
    for (const auto& step : ask_steps) sender.send(step);
    if (ask_error) sender.fail(*ask_error);
    co_return std::move(stream);
  }
};

// A cluster of a name and its plans; the watch sends the events given beforehand.
class FakeCluster : public ClusterPort {
 public:
  std::string cluster_name = "home";
  std::vector<v1::PlacementPlan> plans;
  std::vector<v1::WatchClusterResponse> watch_events;
  std::string metrics_text = "tavrin_members 1\n";
  // What set_group answers: none for success.
  std::optional<ApiError> set_group_refusal;
  std::vector<v1::SetGroupRequest> set_groups;
  int remove_member_calls = 0;
  // The audit report's bytes; none refuses as a device without the cluster's log.
  std::optional<std::string> report;

  Later<v1::GetClusterResponse> get_cluster() override {
    v1::GetClusterResponse r;
    auto& cluster = r.cluster.ensure();
    cluster.name = cluster_name;
    cluster.plans = plans;
    co_return r;
  }
  boost::asio::awaitable<std::unique_ptr<WatchStream>> watch_cluster() override {
    co_return std::make_unique<ListedWatch>(watch_events);
  }
  Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest) override {
    ++remove_member_calls;
    co_return v1::RemoveMemberResponse{};
  }
  boost::asio::awaitable<std::string> metrics() override { co_return metrics_text; }
  bool is_api_key(std::string_view) const override { return false; }
  std::optional<ApiKeyRecord> check_api_key(std::string_view) const override {
    return std::nullopt;
  }
  Later<v1::SetGroupResponse> set_group(v1::SetGroupRequest request) override {
    set_groups.push_back(std::move(request));
    if (set_group_refusal) co_return std::unexpected(*set_group_refusal);
    co_return v1::SetGroupResponse{};
  }
  Answer<std::string> audit_report() override {
    if (!report) return ClusterPort::audit_report();
    return *report;
  }
};

// Empty serving documents; the running model read from the cluster's state as the node reads it.
class FakeNames : public ModelNamesPort {
 public:
  explicit FakeNames(std::shared_ptr<ClusterPort> cluster) : cluster_(std::move(cluster)) {}

  std::string model_style(std::string_view) const override { return "{}"; }
  std::string api_features() const override { return "{}"; }
  std::string model_names() const override { return "{}"; }
  boost::asio::awaitable<std::optional<RunningModel>> running_model() override {
    co_return co_await running_model_of(*cluster_);
  }

 private:
  std::shared_ptr<ClusterPort> cluster_;
};

// Tickets and answers to a join that succeed with nothing in them.
class FakeJoining : public JoiningPort {
 public:
  Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest) override {
    return v1::CreateTicketResponse{};
  }
  Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest) override {
    return v1::AnswerJoinResponse{};
  }
};

// An empty catalogue; a pull is refused by default, and whether it came from this computer kept.
class FakeModels : public ModelsPort {
 public:
  std::optional<bool> pull_from_this_computer;

  v1::ListCatalogResponse list_catalog() override { return {}; }
  boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request,
                                                bool from_this_computer) override {
    pull_from_this_computer = from_this_computer;
    return ModelsPort::pull_model(std::move(request), from_this_computer);
  }
};

class FakeUpdates : public UpdatesPort {
 public:
  // Update files by name; every asked (name, version) is recorded.
  std::map<std::string, std::string, std::less<>> update_files;
  std::map<std::string, std::filesystem::path, std::less<>> installers;
  mutable std::vector<std::pair<std::string, std::string>> update_asks;
  // What a load answers; none refuses as a member that is no admin does.
  std::optional<LoadedUpdate> loaded_update;
  std::optional<std::string> loaded_file;
  // Set: uploads are kept there as they arrive; what the kept file held when it was loaded.
  std::optional<std::filesystem::path> uploads;
  std::optional<std::string> loaded_from_file;

  std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                        std::string_view) const override {
    auto it = installers.find(name);
    if (it == installers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> update_file(std::string_view name,
                                         std::string_view version) const override {
    update_asks.emplace_back(std::string(name), std::string(version));
    auto it = update_files.find(name);
    if (it == update_files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::filesystem::path> upload_folder() const override { return uploads; }
  Later<LoadedUpdate> load_update_file(std::filesystem::path file) override {
    std::ifstream in(file, std::ios::binary);
    loaded_from_file = std::string(std::istreambuf_iterator<char>(in), {});
    co_return loaded();
  }
  Later<LoadedUpdate> load_update(std::string file) override {
    loaded_file = std::move(file);
    co_return loaded();
  }

 private:
  Answer<LoadedUpdate> loaded() const {
    if (!loaded_update)
      return std::unexpected(
          ApiError{"only an admin loads an update", ApiErrorKind::permission_denied});
    return *loaded_update;
  }
};

// Every budget is taken and recorded.
class FakeDevice : public DevicePort {
 public:
  std::vector<v1::Budget> budgets;

  Later<v1::SetBudgetResponse> set_budget(v1::Budget budget) override {
    budgets.push_back(std::move(budget));
    co_return v1::SetBudgetResponse{};
  }
};

// The ports with each of `fakes` in the places of the ports it implements, and every other port
// at its default answers (for a port without defaults, its fake as it starts); the blocking work
// runs in place.
template <class... Fakes>
Ports ports_of(const std::shared_ptr<Fakes>&... fakes) {
  Ports p;
  (place_port(p, fakes), ...);
  if (!p.ask) p.ask = std::make_shared<AskPort>();
  if (!p.cluster) p.cluster = std::make_shared<FakeCluster>();
  if (!p.names) p.names = std::make_shared<FakeNames>(p.cluster);
  if (!p.joining) p.joining = std::make_shared<FakeJoining>();
  if (!p.models) p.models = std::make_shared<FakeModels>();
  if (!p.updates) p.updates = std::make_shared<FakeUpdates>();
  if (!p.device) p.device = std::make_shared<DevicePort>();
  return p;
}

}  // namespace tavrin::api::testing
