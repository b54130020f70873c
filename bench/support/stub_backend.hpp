#pragma once
// A backend for the HTTP benchmarks: every operation a backend must provide answers empty or
// refuses; a benchmark overrides what it measures.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/backend.hpp"

namespace tavrin::bench {

class StubBackend : public api::ClusterBackend {
 public:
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
  std::string model_style(std::string_view) const override { return "{}"; }
  std::string api_features() const override { return "{}"; }
  std::string model_names() const override { return "{}"; }

 protected:
  static std::unexpected<api::ApiError> refused() {
    return std::unexpected(api::ApiError{"not in the bench", api::ApiErrorKind::unimplemented});
  }
};

}  // namespace tavrin::bench
