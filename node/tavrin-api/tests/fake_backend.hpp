#pragma once
// A small node for the handler tests, behind every port at once: the operations every node
// provides answer from fields a test fills in, a few operations with defaults are overridden to
// record or refuse, and the rest keep their default answers. Also: building requests and reading
// whole answers.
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

#include "tavrin/api/http.hpp"
#include "tavrin/api/ports.hpp"
#include "tavrin/test_support/run.hpp"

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

class FakeBackend : public AskPort,
                    public ModelNamesPort,
                    public ClusterPort,
                    public JoiningPort,
                    public ModelsPort,
                    public UpdatesPort,
                    public DevicePort {
 public:
  std::string cluster_name = "home";
  std::vector<v1::WatchClusterResponse> watch_events;
  std::string metrics_text = "tavrin_members 1\n";
  // Update files by name; every asked (name, version) is recorded.
  std::map<std::string, std::string, std::less<>> update_files;
  std::map<std::string, std::filesystem::path, std::less<>> installers;
  mutable std::vector<std::pair<std::string, std::string>> update_asks;
  // What set_group answers: none for success.
  std::optional<ApiError> set_group_refusal;
  std::vector<v1::SetGroupRequest> set_groups;
  std::vector<v1::Budget> budgets;
  int remove_member_calls = 0;
  // The steps of every question, then its end (`ask_error` as the last item when set).
  std::vector<v1::AskResponse> ask_steps;
  std::optional<ApiError> ask_error;
  std::vector<v1::AskRequest> asks;
  std::optional<bool> pull_from_this_computer;
  std::optional<LoadedUpdate> loaded_update;
  std::optional<std::string> loaded_file;
  // Set: uploads are kept there as they arrive; what the kept file held when it was loaded.
  std::optional<std::filesystem::path> uploads;
  std::optional<std::string> loaded_from_file;
  std::optional<std::string> report;

  Later<v1::GetClusterResponse> get_cluster() override {
    v1::GetClusterResponse r;
    r.cluster.ensure().name = cluster_name;
    co_return r;
  }
  boost::asio::awaitable<std::unique_ptr<WatchStream>> watch_cluster() override {
    co_return std::make_unique<ListedWatch>(watch_events);
  }
  Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest) override {
    return v1::CreateTicketResponse{};
  }
  Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest) override {
    return v1::AnswerJoinResponse{};
  }
  Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest) override {
    ++remove_member_calls;
    co_return v1::RemoveMemberResponse{};
  }
  boost::asio::awaitable<std::string> metrics() override { co_return metrics_text; }
  v1::ListCatalogResponse list_catalog() override { return {}; }
  bool is_api_key(std::string_view) const override { return false; }
  std::optional<ApiKeyRecord> check_api_key(std::string_view) const override {
    return std::nullopt;
  }
  std::string model_style(std::string_view) const override { return "{}"; }
  std::string api_features() const override { return "{}"; }
  std::string model_names() const override { return "{}"; }
  boost::asio::awaitable<std::optional<RunningModel>> running_model() override {
    co_return co_await running_model_of(*this);
  }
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

  Later<v1::SetGroupResponse> set_group(v1::SetGroupRequest request) override {
    set_groups.push_back(std::move(request));
    if (set_group_refusal) co_return std::unexpected(*set_group_refusal);
    co_return v1::SetGroupResponse{};
  }
  Later<v1::SetBudgetResponse> set_budget(v1::Budget budget) override {
    budgets.push_back(std::move(budget));
    co_return v1::SetBudgetResponse{};
  }
  boost::asio::awaitable<AskStream> ask(v1::AskRequest request) override {
    asks.push_back(std::move(request));
    auto [sender, stream] =
        StepChannel<v1::AskResponse>::make(co_await boost::asio::this_coro::executor);
    for (const auto& step : ask_steps) sender.send(step);
    if (ask_error) sender.fail(*ask_error);
    co_return std::move(stream);
  }
  boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request,
                                                bool from_this_computer) override {
    pull_from_this_computer = from_this_computer;
    return ModelsPort::pull_model(std::move(request), from_this_computer);
  }
  std::optional<std::filesystem::path> upload_folder() const override { return uploads; }
  Later<LoadedUpdate> load_update_file(std::filesystem::path file) override {
    std::ifstream in(file, std::ios::binary);
    loaded_from_file = std::string(std::istreambuf_iterator<char>(in), {});
    if (!loaded_update)
      co_return std::unexpected(
          ApiError{"only an admin loads an update", ApiErrorKind::permission_denied});
    co_return *loaded_update;
  }
  Later<LoadedUpdate> load_update(std::string file) override {
    loaded_file = std::move(file);
    if (!loaded_update)
      co_return std::unexpected(
          ApiError{"only an admin loads an update", ApiErrorKind::permission_denied});
    co_return *loaded_update;
  }
  Answer<std::string> audit_report() override {
    if (!report) return ClusterPort::audit_report();
    return *report;
  }
};

// Every port of `fake` (its blocking work runs in place).
template <class Fake>
Ports ports_of(const std::shared_ptr<Fake>& fake) {
  return Ports{fake, fake, fake, fake, fake, fake, fake, BlockingRunner{}};
}

inline Request make_request(http::verb method, std::string target, std::string body = {},
                            std::optional<std::string> content_type = std::nullopt) {
  Request r;
  r.message.method(method);
  r.message.target(target);
  r.message.version(11);
  if (content_type) r.message.set(http::field::content_type, *content_type);
  r.message.body() = std::move(body);
  r.message.prepare_payload();
  return r;
}

inline Response call(const Handler& handler, Request request) {
  return test_support::run_to_value(handler(std::move(request)));
}

// An answer with its whole body: the streamed chunks one after another, or the plain body as
// one. Both are read on one loop, the one the backend's stream wakes on.
struct Answered {
  Response response;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

inline Answered answer(const Handler& handler, Request request) {
  return test_support::run_to_value([&]() -> boost::asio::awaitable<Answered> {
    auto pending = handler(std::move(request));
    Response response = co_await std::move(pending);
    // As the server does: a stream's opening may answer in its place.
    if (response.stream && response.opening) {
      auto opening = response.opening();
      if (auto instead = co_await std::move(opening)) response = std::move(*instead);
    }
    Answered out{std::move(response), {}};
    if (!out.response.stream) {
      out.chunks.push_back(out.response.body);
      co_return out;
    }
    for (;;) {
      auto next = out.response.stream();
      auto chunk = co_await std::move(next);
      if (!chunk) co_return out;
      out.chunks.push_back(std::move(*chunk));
    }
  }());
}

inline std::string header_of(const Response& response, std::string_view name) {
  for (const auto& [n, v] : response.headers)
    if (n == name) return v;
  return {};
}
inline bool has_header(const Response& response, std::string_view name) {
  for (const auto& h : response.headers)
    if (h.first == name) return true;
  return false;
}

}  // namespace tavrin::api::testing
