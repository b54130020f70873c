#pragma once
// The parts that the bookkeeping tasks take, made from the running service.
#include <memory>

#include "tavrin/service/ledger/ledger_tasks.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// The plan board, the receipt and spent lists, the members and the cluster log of `service`;
// the parts hold the service while they are used.
ledger::LedgerParts ledger_parts(const std::shared_ptr<NodeService>& service);
// The parts for one pass at a time, while the service lives.
ledger::LedgerSource ledger_source(std::weak_ptr<NodeService> service);

}  // namespace tavrin::service::root
