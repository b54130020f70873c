#pragma once
// What the serve command takes from the running service: the feature routes, the answer to a
// joining device's symbol check, an invitation, and the members' latest telemetry.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tavrin/v1/telemetry.hpp"

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/service/root/page_parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// The model of the node's current plan as "name · quantization" (the name alone without a
// quantization; empty without a plan or model), for the usage book.
std::function<std::string()> current_model_label(const NodeService& service);
// The routers of the device's own features, merged into one; the key app's and the anchor's
// routes come with the serve command's hooks. The page's routes run their file work and their
// one-shot worker calls on the page's parts.
api::Router http_routes(const NodeService& service, const PageParts& parts);
// The detection route of the served vision models as the office API and the API on the local
// network offer it, behind their keys; it shares the serve workers with the feature routes.
api::Router office_detect_route(const std::filesystem::path& data, const PageParts& parts);

// Hands the owner's answer to a waiting join question; false when none waited or it gave up.
bool join_answers(NodeService& service, const NodeId& joiner, bool yes);

std::map<NodeId, v1::Telemetry> copy_telemetry(const NodeService& service);

}  // namespace tavrin::service::root
