#pragma once
// Following the cluster's plan on this device: each new plan is applied under the run lock. The
// device works out its part, keeps what still fits (the whole run when the part and its engine's
// setup are unchanged, the engine when its setup is), stops what no longer fits, makes sure the
// store holds the part's layers (fetching what it lacks from a member), starts the engine, and
// opens the head of the ring or runs the ring session of a later stage or a replica. An engine that
// ends while its part runs (it crashed, was killed, or let a reply's time pass) is started again
// for the same plan, a few times (runs/restart.hpp), the part reporting no stages meanwhile. Every
// line it says goes to the output's error stream.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/ring/session.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/runs/model_files.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::runs {

using status::DeviceTable;

// What following the plans works with: the plan board, the run state, the device's facts, the
// peers, the members' devices, the model store, the GPU layer cap, the output sink of its lines,
// and the steps that belong to other concerns (making the part's layers ready in the store,
// forgetting a GPU gone, timing a running layer).
struct Follower {
  core::PlanBoard board;
  std::shared_ptr<RunState> run;
  core::DeviceFacts device;
  core::Peers peers;
  std::shared_ptr<const DeviceTable> devices;
  std::shared_ptr<store::ModelStore> models;  // none: this device has no model store
  // The most layers a part puts on the GPU now (UINT32_MAX: no cap).
  std::shared_ptr<const std::atomic<std::uint32_t>> gpu_cap;
  boost::asio::any_io_executor executor;
  core::Output output;
  // The checked file of the part's layers, fetched from a member where the store lacks them.
  std::shared_ptr<ModelFiles> files;
  std::function<void(const std::string&)> forget_gpu;
  // The timing of a layer of the running model on a device that the plan leaves out.
  std::function<boost::asio::awaitable<void>(v1::PlacementPlan, boost::asio::any_io_executor)>
      time_layer;
  // The same parts again while whoever lends them lives (none after): the watches of the engines'
  // ends keep this rather than the parts, so that they do not keep the service alive.
  std::function<std::shared_ptr<const Follower>()> again;
};

// The background task: applies every plan that the plan watch shows, the newest once each; a
// failed plan leaves this device with nothing running and its reason in the fault. `blocking` runs
// the store's work and the engine's start (none: the ring's own blocking pool). The engine program
// is the one beside this program, or TAVRIN_ENGINE.
boost::asio::awaitable<void> follow_plans(std::shared_ptr<const Follower> follower,
                                          boost::asio::any_io_executor blocking);

// Makes this device do its part of the plan; the error's text says why it cannot. Holds the run
// lock throughout, so questions wait for the part to settle.
boost::asio::awaitable<Result<void>> apply_plan(std::shared_ptr<const Follower> follower,
                                                v1::PlacementPlan plan,
                                                boost::asio::any_io_executor blocking);

// The ring session of a part that is not the head, to its end; an end by a failure is said to the
// output and kept as the plan's fault.
boost::asio::awaitable<void> watch_ring_session(ring::NodeLoopSettings session,
                                                std::weak_ptr<RunState> run,
                                                std::uint64_t plan_version, core::Output output);

// A neighbour's ring address: the first direct address of its device that reads as a socket
// address, else the one the address book holds (none: no address book), else the id alone (the
// endpoint finds it then). The resolver reads both where they are: they outlive the ring.
ResolvePeer peer_resolver(const DeviceTable& devices, const network::AddressBook* addresses);
// The name of this device's g-th GPU (counting from 1), empty when there is none.
std::string gpu_name(const std::vector<v1::Accelerator>& gpus, std::uint32_t g);
std::uint64_t largest_gpu_memory(const std::vector<v1::Accelerator>& gpus);
// The engine program: the one beside this program, or TAVRIN_ENGINE.
std::filesystem::path engine_program();

// Whether every node of the plan's stages and replicas is a known device that speaks ring version
// `level` or later.
bool plan_devices_at_ring_level(const DeviceTable& devices, const v1::PlacementPlan& plan,
                                std::uint32_t level);

}  // namespace tavrin::service::runs
