#pragma once
// The node's client of its pool node's control API: unary Connect calls with protobuf bodies to
// `GetCluster`, `JoinPool` and `SetBudget`, the pool node's status, and the push that keeps its
// budget equal to the giver's settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::service::page::giver {

inline constexpr std::chrono::seconds kPoolCallLimit{15};
inline constexpr std::chrono::seconds kPushPeriod{10};

// One call to "/tavrin.v1.ClusterService/<method>" on `api` ("127.0.0.1:7601"): the answer's bytes
// on a 2xx, else the pool node's "message", or "the giver refused".
boost::asio::awaitable<Result<std::string>> call_pool_node(std::string api, std::string method,
                                                           std::string body);

struct PoolStatus {
  bool running = false;
  std::string key;  // 64 lower-case hexadecimal digits, while running
  bool joined = false;
};
// Every failure is "not running".
boost::asio::awaitable<PoolStatus> pool_status(std::string api);
boost::asio::awaitable<Result<void>> join_pool(std::string api, const v1::JoinPoolRequest& request);
boost::asio::awaitable<Result<void>> set_pool_budget(std::string api, const v1::Budget& budget);

// The push: every 10 seconds, while the slot's pool node runs, sends the giver's budget when it
// differs from the last one that the pool node accepted. Runs until it is cancelled.
boost::asio::awaitable<void> push_giver_budget(std::filesystem::path data_dir);

std::string hex_encode(const Bytes& bytes);
// A JSON text of hexadecimal digits (white space around them allowed) as bytes; none otherwise.
std::optional<Bytes> hex_decode(const nlohmann::json& value);

}  // namespace tavrin::service::page::giver
