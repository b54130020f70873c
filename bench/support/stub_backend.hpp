/*
 * Gives a benchmark one object that stands in for a whole node. A benchmark derives from the
 * class, overrides the calls it times and passes the shared object to `stub_ports`, which puts
 * that same object in seven port places. State kept in the derived class is therefore seen through
 * each of those ports.
 */
#pragma once
// A node for the HTTP benchmarks, behind every port at once: every operation a port must provide
// answers empty or refuses; a benchmark overrides what it measures.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/ports.hpp"

namespace tavrin::bench {

class StubBackend : public api::AskPort,
                    public api::ModelNamesPort,
                    public api::ClusterPort,
                    public api::JoiningPort,
                    public api::ModelsPort,
                    public api::UpdatesPort,
                    public api::DevicePort {
 public:
  template <class T>
  using Later = api::Later<T>;

  Later<v1::GetClusterResponse> get_cluster() override { co_return v1::GetClusterResponse{}; }
  boost::asio::awaitable<std::unique_ptr<api::WatchStream>> watch_cluster() override {
    co_return nullptr;
  }
  api::Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest) override {
    return refused();
  }
  api::Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest) override {
    return refused();
  }
  Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest) override {
    co_return refused();
  }
  boost::asio::awaitable<std::string> metrics() override { co_return std::string(); }
  v1::ListCatalogResponse list_catalog() override { return {}; }
  bool is_api_key(std::string_view) const override { return false; }
  std::optional<api::ApiKeyRecord> check_api_key(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> update_file(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  // An empty JSON object rather than an empty string, so the text still parses as JSON.
  std::string model_style(std::string_view) const override { return "{}"; }
  std::string api_features() const override { return "{}"; }
  std::string model_names() const override { return "{}"; }
  // Answers none without consulting `get_cluster`, so overriding that one alone leaves this answer
  // unchanged.
  boost::asio::awaitable<std::optional<api::RunningModel>> running_model() override {
    co_return std::nullopt;
  }

 protected:
  // `std::unexpected` carries only the error, so this one helper serves results of different value
  // types, whether returned directly or through `co_return`.
  static std::unexpected<api::ApiError> refused() {
    return std::unexpected(api::ApiError{"not in the bench", api::ApiErrorKind::unimplemented});
  }
};

// Every port of `stub`, its blocking work run on `blocking`.
template <class Stub>
api::Ports stub_ports(const std::shared_ptr<Stub>& stub, api::BlockingRunner blocking = {}) {
  // Each copy converts to a different base, so `Stub` must derive from all seven ports; the copies
  // share ownership of one object.
  return api::Ports{stub, stub, stub, stub, stub, stub, stub, std::move(blocking)};
}

}  // namespace tavrin::bench
