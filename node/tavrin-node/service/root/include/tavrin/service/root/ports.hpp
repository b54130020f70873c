#pragma once
// The service side of the control API: the node service's ports, through which every route
// reaches the service.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/ports.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::consensus::state {
struct Agreed;
}

namespace tavrin::service::telemetry {
class LoopLag;
}  // namespace tavrin::service::telemetry

namespace tavrin::service::root {

class NodeService;

using people::Refusal;
using people::RefusalKind;

using api::Answer;
using api::AskStream;
using api::Embedded;
using api::EmbeddingVectors;
using api::JoinClusterStream;
using api::PullStream;
using api::StepChannel;

// The refusal of a budget for a device of a group (its group's administrator sets its hours):
// `device_hex` is the device's node id in lower-case hexadecimal. None when the device has no
// person entry, its person names no group, or the group it names no longer exists.
std::optional<Refusal> refusal_for_group_device(const consensus::state::Agreed& agreed,
                                                std::string_view device_hex);

using telemetry::LoopLag;

// The node service's ports; each holds the service for as long as the servers hold it. Callers
// on any executor: what waits runs on the service's, what blocks (the files it reads, the reports
// it builds) on `blocking` (none: in place, on the caller's thread), and the chat's searches of the
// device's knowledge sets on `page`, the page's pool (none: on `blocking`). `lag`, when given, is
// published with the metrics.
api::Ports node_api_ports(std::shared_ptr<NodeService> service,
                          std::shared_ptr<const LoopLag> lag = nullptr,
                          boost::asio::any_io_executor blocking = {},
                          std::optional<api::BlockingRunner> page = std::nullopt);

// The serving documents of a data folder (the styles, the feature switches and the model names),
// the same on a member and on a device of no cluster yet, and the model that runs as `cluster`
// tells.
std::shared_ptr<api::ModelNamesPort> data_folder_names(std::filesystem::path data,
                                                       std::shared_ptr<api::ClusterPort> cluster);

}  // namespace tavrin::service::root
