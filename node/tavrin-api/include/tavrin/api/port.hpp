#pragma once
// What every port of the node's HTTP servers shares: the shape of an answer that waits, and the
// default refusals, plain sentences about the device's state that an operation a port does not
// provide answers with.
//
// No operation of a port receives anything about the HTTP caller: an operation that needs rights
// checks them against the person of this device in the cluster's state.
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavrin/api/error.hpp"
#include "tavrin/api/step_channel.hpp"

namespace tavrin::api {

template <class T>
using Later = boost::asio::awaitable<Answer<T>>;

// The default refusals.
inline constexpr std::string_view kNoClusterYet = "this device belongs to no cluster yet";
inline constexpr std::string_view kNoClusterLog = "this device keeps no log of the cluster";
inline constexpr std::string_view kInClusterDoors = "this device is already in a cluster";
inline constexpr std::string_view kInClusterAlready = "this device belongs to a cluster already";
inline constexpr std::string_view kNoEmbeddings = "this device computes no embeddings";
inline constexpr std::string_view kNoDownloads = "this device downloads no models";
inline constexpr std::string_view kNoModelHere = "no model runs here";

// A default refusal as an error: a failed precondition unless said otherwise.
inline ApiError default_refusal(std::string_view text,
                                ApiErrorKind kind = ApiErrorKind::failed_precondition) {
  return ApiError{std::string(text), kind};
}

// A stream whose only item is `error`; it wakes on the executor of the coroutine that makes it.
template <class T>
boost::asio::awaitable<typename StepChannel<T>::Stream> refused_stream(ApiError error) {
  auto [sender, stream] = StepChannel<T>::make(co_await boost::asio::this_coro::executor);
  sender.fail(std::move(error));
  co_return std::move(stream);
}

}  // namespace tavrin::api
