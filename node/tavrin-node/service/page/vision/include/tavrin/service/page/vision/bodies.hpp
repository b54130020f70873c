#pragma once
// The JSON bodies of the vision routes: a picture for a served model, and a model to serve under a
// name, with the record tables json::read_body reads them by. Each is one strict JSON text, an
// object by key or an array in field order, unknown keys skipped and a repeated key refused; a body
// that does not read gives no record at all.
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::vision {

// POST /v1/vision/detect with a JSON Content-Type.
struct Asked {
  std::string model;
  std::string image;  // base64, perhaps after a data URL's "...;base64,"
  std::optional<double> conf;
};
// POST /vision/v1/served
struct Serve {
  std::string name;
  std::string model;  // a training run's id, or "ready:" and a ready model's name
  std::optional<double> conf;
};

inline constexpr auto kAsked = json::record("struct Asked", json::field<&Asked::model>("model"),
                                            json::field<&Asked::image>("image"),
                                            json::field<&Asked::conf>("conf", json::Need::Default));
inline constexpr auto kServe = json::record("struct Serve", json::field<&Serve::name>("name"),
                                            json::field<&Serve::model>("model"),
                                            json::field<&Serve::conf>("conf", json::Need::Default));

}  // namespace tavrin::service::page::vision
