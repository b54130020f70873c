#pragma once
// What starting and stopping a model take of the running service.
#include <memory>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/service/runs/start_model.hpp"

namespace tavrin::service::root {

class NodeService;

// This device's role: its person's on a computer (an administrator's by its token when it has no
// person record); on a device without the log, Admin when its own token carries the right, else
// User. An error only when that token does not read.
Result<consensus::state::Role> device_role(const NodeService& service);

// The cluster log, the model store, the output and the steps of the other concerns; the parts hold
// the service while they are used.
runs::ModelStarts model_starts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root
