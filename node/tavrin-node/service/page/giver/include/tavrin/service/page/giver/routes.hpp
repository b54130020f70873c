#pragma once
// The giver's routes of this device's own page: GET "/giver/v1" and POST "/giver/v1/start",
// "/giver/v1/join", "/giver/v1/stop", "/giver/v1/rules"; and the giver's start-up in `serve`.
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/http.hpp"

namespace tavrin::service::page::giver {

inline constexpr const char* kMemoryInGigabytes = "The memory lent is in whole gigabytes.";
inline constexpr const char* kHoursAre = "Hours are a start and an end, as 19:00 and 08:00.";
inline constexpr const char* kNamesNoCluster =
    "The centre's answer names no cluster, anchor or token.";
inline constexpr const char* kDidNotStart =
    "This computer's giver did not start. Try again in a minute.";

api::Router giver_routes();

// Sets the process's giver slot and starts the pool node again when sharing was on, at once; gives
// the budget push, which the caller runs until the service stops.
boost::asio::awaitable<void> resume_giver(const std::filesystem::path& data_dir);

}  // namespace tavrin::service::page::giver
