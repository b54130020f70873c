#pragma once
// The anchor of a public cluster: a computer that holds the cluster key, leads the cluster's log,
// names itself the cluster's anchor and keeps the model that the maker's service chose fetched and
// running. Its task claims the place when the device was started to be the anchor, then every 30
// seconds brings the running model in line with "anchor.model".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/anchor/anchor.hpp"
#include "tavrin/service/anchor/bodies.hpp"
#include "tavrin/store/hub_download.hpp"

namespace tavrin::service::anchor {

inline constexpr std::string_view kAnchorWantedFile = "anchor.wanted";

// Signs the change with the cluster key and writes it to the cluster log; whether the log took it.
network::Task<bool> submit_anchor_change(AnchorHandles handles, consensus::state::Change change);

// The hash (hexadecimal BLAKE3) of the model that the cluster's main plan runs; none when there is
// no plan, it does not decode, has no stage or names no model.
std::optional<std::string> running_model(const consensus::state::Agreed& agreed);

// The fetch of a chosen model that has no hash yet: pulls it from `hub` (a hub file) or as the
// catalogue names it into the model store, and writes its hash into "anchor.model" unless another
// model was chosen meanwhile. Says what it does on the output's error stream; whether a hash was
// written.
network::Task<bool> fetch_chosen_model(std::shared_ptr<const Anchor> anchor, AnchorModel record,
                                       store::HubSource hub);

// The background task; it returns only when this device shall not be the anchor or the anchor is
// gone. Every pass holds the anchor only while it runs, one every `pass_every`. Models come from
// `hub`.
network::Task<void> anchor_task(std::weak_ptr<const Anchor> anchor, store::HubSource hub,
                                std::chrono::milliseconds pass_every = std::chrono::seconds(30));

}  // namespace tavrin::service::anchor
