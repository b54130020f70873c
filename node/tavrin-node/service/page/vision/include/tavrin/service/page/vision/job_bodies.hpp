#pragma once
// The JSON bodies of the vision jobs (a data set gathered from a camera or a video, labelled by a
// model, a model tested against a gate) and of a new video stream. Each is one strict JSON text,
// an object by key or an array in field order, unknown keys skipped and a repeated key refused; a
// body that does not read gives no record at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

std::optional<Gather> read_gather(std::string_view body);
std::optional<Autolabel> read_autolabel(std::string_view body);
std::optional<Evaluate> read_evaluate(std::string_view body);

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

std::optional<Asked> read_asked(std::string_view body);

}  // namespace streams

}  // namespace tavrin::service::page::vision
