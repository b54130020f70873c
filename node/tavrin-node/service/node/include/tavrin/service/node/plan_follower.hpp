#pragma once
// Following the cluster's plan on this device: each new plan is applied under the run lock. The
// device works out its part, keeps what still fits (the whole run when the part is unchanged, the
// engine when its setup is), stops what no longer fits, makes sure the store holds the part's
// layers (fetching what it lacks from a member), starts the engine, and opens the head of the ring
// or runs the ring session of a later stage or a replica. An engine that ends while its part runs
// (it crashed, was killed, or let a reply's time pass) is started again for the same plan, a few
// times (runs/restart.hpp), the part reporting no stages meanwhile. Every line it prints goes to
// standard error.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/ring/session.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::node {

class NodeService;

// The background task: applies every plan that the plan watch shows, the newest once each; a
// failed plan leaves this device with nothing running and its reason in the fault. `blocking` runs
// the store's work and the engine's start (none: the ring's own blocking pool). The engine program
// is the one beside this program, or TAVRIN_ENGINE.
boost::asio::awaitable<void> follow_plans(std::shared_ptr<NodeService> service,
                                          boost::asio::any_io_executor blocking);

// Makes this device do its part of the plan; the error's text says why it cannot. Holds the run
// lock throughout, so questions wait for the part to settle.
boost::asio::awaitable<Result<void>> apply_plan(std::shared_ptr<NodeService> service,
                                                v1::PlacementPlan plan,
                                                boost::asio::any_io_executor blocking);

// The ring session of a part that is not the head, to its end; an end by a failure is printed and
// kept as the plan's fault.
boost::asio::awaitable<void> watch_ring_session(ring::NodeLoopSettings session,
                                                std::weak_ptr<NodeService> service,
                                                std::uint64_t plan_version);

// A neighbour's ring address: the first direct address of its device that reads as a socket
// address, else the one the address book holds, else the id alone (the endpoint finds it then).
runs::ResolvePeer peer_resolver(const NodeService& service);
// The name of this device's g-th GPU (counting from 1), empty when there is none.
std::string gpu_name(const NodeService& service, std::uint32_t g);
std::uint64_t largest_gpu_memory(const NodeService& service);
// The engine program: the one beside this program, or TAVRIN_ENGINE.
std::filesystem::path engine_program();

// Whether every node of the plan's stages and replicas is a known device that speaks ring version
// `level` or later.
bool plan_devices_at_ring_level(const NodeService& service, const v1::PlacementPlan& plan,
                                std::uint32_t level);

}  // namespace tavrin::service::node
