#pragma once
// `model fetch`: a window of a model brought from another member while the service is stopped.
// It opens the device's own stores, binds a short-lived endpoint with the node key, and tries the
// members one after another until one delivers the window's bytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/store/window.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::fetch {

struct WindowFetchRequest {
  std::filesystem::path data;
  store::Hash hash;
  LayerWindow window;
  std::optional<std::string> from;        // a member's name or the start of its id
  std::optional<network::SocketAddr> at;  // where that member is now
  std::optional<std::string> name;        // the name to keep the model under
  network::SocketAddr listen = network::SocketAddr(boost::asio::ip::address_v4::any(), 0);
};

struct WindowFetched {
  store::WindowedModel model;
  NodeId from;
};

// The member that the query names: by its name (ASCII letters in any case) or, for 4 characters
// or more, by the start of its id in hexadecimal.
[[nodiscard]] Result<device::MemberRecord> find_member(
    const std::vector<device::MemberRecord>& members, std::string_view query);

// Fetches the window; `progress` gets the bytes received so far from the member being tried. The
// line "Fetching the layers {window} from {member}..." goes to the person at a member's first
// progress (the terminal unless told otherwise).
boost::asio::awaitable<Result<WindowFetched>> fetch_model_window(
    WindowFetchRequest request, std::function<void(std::uint64_t)> progress,
    core::Output output = {});

}  // namespace tavrin::service::fetch
