#pragma once
// What the commands that call the running service share: a loop of their own for their calls, and
// the few texts they read from the service's answers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::commands {

// Runs a command's calls to their end on a loop made for them, one call at a time.
template <class T>
Result<T> run_calls(std::function<boost::asio::awaitable<Result<T>>()> calls) {
  boost::asio::io_context io;
  std::optional<Result<T>> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, calls(), [&](std::exception_ptr e, Result<T> r) {
    if (e)
      error = e;
    else
      out.emplace(std::move(r));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A node id's key in lower-case hexadecimal; empty for none.
inline std::string id_hex(const protocol::Optional<v1::NodeId>& id) {
  return id ? to_hex(std::span<const std::uint8_t>(id->ed25519_public_key.data(),
                                                   id->ed25519_public_key.size()))
            : std::string();
}

inline std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace tavrin::commands
