#pragma once
// Stubs of the node's ports for the HTTP benchmarks, one for each port that has operations every
// node must provide: those answer empty or refuse, and a benchmark derives from the stub of the
// port it measures. `stub_ports` puts the given stubs in place and every other port at its
// default answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/api/ports.hpp"

namespace tavrin::bench {

inline std::unexpected<api::ApiError> refused_in_bench() {
  return std::unexpected(api::ApiError{"not in the bench", api::ApiErrorKind::unimplemented});
}

class StubCluster : public api::ClusterPort {
 public:
  template <class T>
  using Later = api::Later<T>;

  Later<v1::GetClusterResponse> get_cluster() override { co_return v1::GetClusterResponse{}; }
  boost::asio::awaitable<std::unique_ptr<api::WatchStream>> watch_cluster() override {
    co_return nullptr;
  }
  Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest) override {
    co_return refused_in_bench();
  }
  boost::asio::awaitable<std::string> metrics() override { co_return std::string(); }
  bool is_api_key(std::string_view) const override { return false; }
  std::optional<api::ApiKeyRecord> check_api_key(std::string_view) const override {
    return std::nullopt;
  }
};

// Empty serving documents; the running model read from the cluster's state, as the node reads it.
class StubNames : public api::ModelNamesPort {
 public:
  explicit StubNames(std::shared_ptr<api::ClusterPort> cluster) : cluster_(std::move(cluster)) {}

  std::string model_style(std::string_view) const override { return "{}"; }
  std::string api_features() const override { return "{}"; }
  std::string model_names() const override { return "{}"; }
  boost::asio::awaitable<std::optional<api::RunningModel>> running_model() override {
    co_return co_await api::running_model_of(*cluster_);
  }

 private:
  std::shared_ptr<api::ClusterPort> cluster_;
};

class StubJoining : public api::JoiningPort {
 public:
  api::Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest) override {
    return refused_in_bench();
  }
  api::Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest) override {
    return refused_in_bench();
  }
};

class StubModels : public api::ModelsPort {
 public:
  v1::ListCatalogResponse list_catalog() override { return {}; }
};

class StubUpdates : public api::UpdatesPort {
 public:
  template <class T>
  using Later = api::Later<T>;

  std::optional<std::string> update_file(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

// The ports with each of `stubs` in the places of the ports it implements and every other port
// at its default answers (a port without defaults: its stub), the blocking work run on
// `blocking`.
template <class... Stubs>
api::Ports stub_ports(api::BlockingRunner blocking, const std::shared_ptr<Stubs>&... stubs) {
  api::Ports p;
  p.blocking = std::move(blocking);
  (api::place_port(p, stubs), ...);
  if (!p.ask) p.ask = std::make_shared<api::AskPort>();
  if (!p.cluster) p.cluster = std::make_shared<StubCluster>();
  if (!p.names) p.names = std::make_shared<StubNames>(p.cluster);
  if (!p.joining) p.joining = std::make_shared<StubJoining>();
  if (!p.models) p.models = std::make_shared<StubModels>();
  if (!p.updates) p.updates = std::make_shared<StubUpdates>();
  if (!p.device) p.device = std::make_shared<api::DevicePort>();
  return p;
}

// The same with the blocking work run in place.
template <class... Stubs>
api::Ports stub_ports(const std::shared_ptr<Stubs>&... stubs) {
  return stub_ports(api::BlockingRunner{}, stubs...);
}

}  // namespace tavrin::bench
