#pragma once
// The key app's routes on the control API's listener: the state of the approvals, enrolling and
// removing keys, the approval methods, approving and refusing waiting changes, and a phone's view
// of the organization. Only the key app calls them: a page of a browser never does.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/http.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/service/key/parts.hpp"

namespace tavrin::service::key {

inline constexpr std::string_view kOnlyKeyApp = "only Tavrin Key calls this";
inline constexpr std::string_view kNoChangesHere =
    "only a computer of the cluster holds its changes";
inline constexpr std::string_view kMethodsOrRemove = "ask for methods or remove";
inline constexpr std::string_view kNoView =
    "no computer has shown the organization to this phone yet";
// How far ahead of the state request the approvals it offers hold.
inline constexpr std::int64_t kOfferedApprovalMs = 540'000;

// A request with an "origin" header, or without "x-tavrin-key: 1", is answered 403.
api::Layer key_app_guard();

// The outcome of a submitted change as the key app reads it: 200, 202 when it waits for a key, 409.
api::Response change_response(const std::optional<Error>& refused);

// The six routes, behind `key_app_guard`.
api::Router key_routes(KeyParts parts);

}  // namespace tavrin::service::key
