#pragma once
// The JSON bodies of the vision jobs (a data set gathered from a camera or a video, labelled by a
// model, a model tested against a gate) and of a new video stream. Each is one strict JSON text,
// an object by key or an array in field order, unknown keys skipped and a repeated key refused,
// read by its record table through json::read_body; a body that does not read gives no record at
// all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::vision {

// POST /data/v1/sets/{id}/gather
struct Gather {
  std::string source;
  std::optional<double> every;
  bool motion = false;
  std::optional<std::uint32_t> most;
  std::optional<double> minutes;
};
// POST /data/v1/sets/{id}/autolabel
struct Autolabel {
  std::string model;
  std::vector<std::string> classes;
  std::optional<double> conf;
  bool all = false;
};
// POST /vision/v1/evaluate
struct Evaluate {
  std::string model;
  std::string set;
  bool held_back = false;
  std::vector<nlohmann::ordered_json> gate;
};

inline constexpr auto kGather =
    json::record("struct Gather", json::field<&Gather::source>("source"),
                 json::field<&Gather::every>("every", json::Need::Default),
                 json::field<&Gather::motion>("motion", json::Need::Default),
                 json::field<&Gather::most>("most", json::Need::Default),
                 json::field<&Gather::minutes>("minutes", json::Need::Default));
inline constexpr auto kAutolabel =
    json::record("struct Autolabel", json::field<&Autolabel::model>("model"),
                 json::field<&Autolabel::classes>("classes", json::Need::Default),
                 json::field<&Autolabel::conf>("conf", json::Need::Default),
                 json::field<&Autolabel::all>("all", json::Need::Default));
inline constexpr auto kEvaluate =
    json::record("struct Evaluate", json::field<&Evaluate::model>("model"),
                 json::field<&Evaluate::set>("set", json::Need::Default),
                 json::field<&Evaluate::held_back>("held_back", json::Need::Default),
                 json::field<&Evaluate::gate>("gate", json::Need::Default));

namespace streams {

// POST /vision/v1/streams
struct Asked {
  std::string name;
  std::string source;
  std::string run;
  std::string ready;
  std::optional<double> conf;
  std::optional<std::string> send;
  std::optional<nlohmann::ordered_json> zones;
};

inline constexpr auto kAsked = json::record(
    "struct Asked", json::field<&Asked::name>("name"), json::field<&Asked::source>("source"),
    json::field<&Asked::run>("run", json::Need::Default),
    json::field<&Asked::ready>("ready", json::Need::Default),
    json::field<&Asked::conf>("conf", json::Need::Default),
    json::field<&Asked::send>("send", json::Need::Default),
    json::field<&Asked::zones>("zones", json::Need::Default));

}  // namespace streams

}  // namespace tavrin::service::page::vision
