#pragma once
// What the vision routes' handlers share: their handles with the served list's file, the
// queries' values, the detection's error body, and the picture files kept for a worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/service/page/vision/routes.hpp"
#include "tavrin/service/page/vision/served_list.hpp"

namespace tavrin::service::page::vision {

struct State {
  VisionHandles handles;
  ServedFile served;
  explicit State(VisionHandles h) : handles(std::move(h)), served(handles.data) {}
};

// The whole text read as a decimal number; none for anything else.
std::optional<double> decimal_number(std::string_view text);

// The model-serving error body {"error": {"message", "type"}}.
api::Response vision_error(unsigned status, std::string_view message, std::string_view type);

// A picture written whole to a file of its own in `folder`, named "<prefix><time>-<process>-<n>"
// and `extension`; none when it cannot be.
std::optional<std::filesystem::path> keep_picture(const std::filesystem::path& folder,
                                                  std::string_view prefix,
                                                  std::string_view extension,
                                                  std::string_view bytes);

boost::asio::awaitable<api::Response> detect_picture(std::shared_ptr<State> state,
                                                     api::Request request);
boost::asio::awaitable<api::Response> list_served(std::shared_ptr<State> state,
                                                  api::Request request);
boost::asio::awaitable<api::Response> serve_model(std::shared_ptr<State> state,
                                                  api::Request request);
boost::asio::awaitable<api::Response> remove_served(std::shared_ptr<State> state,
                                                    api::Request request);
boost::asio::awaitable<api::Response> ready_catalog(std::shared_ptr<State> state,
                                                    api::Request request);
boost::asio::awaitable<api::Response> try_ready(std::shared_ptr<State> state, api::Request request);

}  // namespace tavrin::service::page::vision
