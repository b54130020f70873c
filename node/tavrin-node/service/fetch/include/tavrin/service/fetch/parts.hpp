#pragma once
// What fetching a model's windows from the members works with: this device's id, the plan board
// (a newer plan ends the waits between rounds), the peers (the endpoint and the address book),
// what the members tell about themselves (who holds the model, their addresses, the links to
// them), the model store, the run's fetch progress that the status shows, and the output sink.
#include <memory>
#include <optional>

#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::fetch {

struct FetchParts {
  NodeId self;
  core::PlanBoard board;
  core::Peers peers;
  std::shared_ptr<const status::StatusPart> members;
  std::shared_ptr<store::ModelStore> models;  // none: this device has no model store
  std::shared_ptr<status::Named<std::optional<runs::ModelFetch>>> fetching;
  core::Output output;
};

}  // namespace tavrin::service::fetch
