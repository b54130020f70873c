#pragma once
// The routes through which the maker's service manages a public cluster on its anchor: a
// membership token for a giver's device, a device's standing, the cluster's model, and questions
// for that model. Only the anchor answers, and only to a caller that shows the anchor's secret.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/ask.hpp"

#include "tavrin/api/error.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/service/anchor/anchor.hpp"
#include "tavrin/service/anchor/bodies.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::anchor {

inline constexpr std::string_view kOnlyCentre = "only the centre calls a public cluster's anchor";
inline constexpr std::string_view kNamesGiver = "the request names the giver's device";
inline constexpr std::string_view kDeviceInHex = "a device is named by its key, in hex";
inline constexpr std::string_view kNoClusterKey = "this device holds no cluster key";
inline constexpr std::string_view kNoToken = "the token could not be made";
inline constexpr std::string_view kLogTakesNoChange = "the cluster's log takes no change now";
inline constexpr std::string_view kNamesStanding = "the request names the device and its standing";
inline constexpr std::string_view kStandingIs =
    "a standing is probation, or out with the token's revocation ids";
inline constexpr std::string_view kNamesNoModel = "the request names no model";
inline constexpr std::string_view kRepoAndFile = "a model is a repository and one GGUF file of it";
inline constexpr std::string_view kQuestionHas =
    "a question has messages and the most tokens of its answer";
inline constexpr std::string_view kAnchorHeader = "x-tavrin-anchor";
// A giver's first probation, and the one a "probation" standing sets.
inline constexpr std::int64_t kProbationMs = 86'400'000;

// 64 hexadecimal digits (either case) of a valid Ed25519 public key; none for anything else.
std::optional<NodeId> parse_node_id_hex(std::string_view text);

// Whether this device holds the cluster key, runs the log and is named among its anchors.
bool is_anchor(const AnchorHandles& handles);

// Whether `presented` is `secret`: the same length and every byte equal, in a time that does not
// depend on where they differ.
bool secret_matches(std::string_view presented, std::string_view secret);

// Refuses with 403 a request from a page, to a device that is not the anchor, or without the
// anchor's secret in "x-tavrin-anchor".
api::Layer anchor_guard(std::shared_ptr<const Anchor> anchor);

// The model record that the model route keeps: a name "@" quantization splits; a hub file must be
// a GGUF file of an owner/name repository; a catalogue model must be one the catalogue knows.
// The refusal's text otherwise. The hash is left for the caller.
std::expected<AnchorModel, std::string> checked_model(AnchorModel body);

// One item of a question's answer as a line of the stream (a compact JSON object and a line
// feed); none for a step that carries nothing passed on.
std::optional<std::string> ask_line(const api::Answer<v1::AskResponse>& item);

// The four routes, each behind `anchor_guard`. The devices that the token route gives a token to
// are let in when they connect: the anchor keeps their admission from now on.
api::Router anchor_routes(std::shared_ptr<Anchor> anchor);

}  // namespace tavrin::service::anchor
