#pragma once
// The handles that fetching a model's windows works with on a member with nothing running: its
// own model store and endpoint, the members' telemetry and links as the test sets them, a plan
// board, and the fetch's progress that the status shows.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/fetch/parts.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/test_support/fake_handles.hpp"

namespace tavrin::service::fetch::test_fixture {

struct Fetching {
  Fetching(boost::asio::any_io_executor executor, const NodeId& self,
           std::shared_ptr<store::ModelStore> models, std::shared_ptr<network::Endpoint> endpoint,
           std::shared_ptr<network::AddressBook> book)
      : self(self),
        board(executor),
        peers(test_support::fake_peers(nullptr, std::move(endpoint), std::move(book))),
        models(std::move(models)) {}

  NodeId self;
  core::PlanBoard board;
  core::Peers peers;
  std::shared_ptr<store::ModelStore> models;
  std::shared_ptr<status::StatusPart> status = std::make_shared<status::StatusPart>();
  std::shared_ptr<status::Named<std::optional<runs::ModelFetch>>> fetching =
      std::make_shared<status::Named<std::optional<runs::ModelFetch>>>("fetching");

  FetchParts parts() const {
    return FetchParts{.self = self,
                      .board = board,
                      .peers = peers,
                      .members = status,
                      .models = models,
                      .fetching = fetching,
                      .output = core::Output()};
  }
};

}  // namespace tavrin::service::fetch::test_fixture
