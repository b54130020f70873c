#pragma once
// The bodies that the maker's service posts to the anchor's routes, and the anchor's model choice
// (also the content of "anchor.model"), read as strict JSON records: an object by key or an array
// of the values in order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::service::anchor {

// POST "/anchor/v1/token": the giver's device (its node key in hexadecimal) and who lends it.
struct Ask {
  std::string device;
  std::string owner;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// POST "/anchor/v1/standing": "probation", or "out" with the revocation ids of the device's token.
struct Told {
  std::string device;
  std::string standing;
  std::vector<std::string> revocation;
  friend bool operator==(const Told&, const Told&) = default;
};

// One message of a question's conversation.
struct Said {
  std::string role;
  std::string content;
  friend bool operator==(const Said&, const Said&) = default;
};

// POST "/anchor/v1/ask".
struct Question {
  std::vector<Said> messages;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  friend bool operator==(const Question&, const Question&) = default;
};

// POST "/anchor/v1/model" and "anchor.model": the model the cluster runs, a catalogue name (with
// its quantization) or a hub repository and one GGUF file of it; `hash` once the store holds it.
struct Choice {
  std::string model;
  std::string quant;
  std::string repo;
  std::string file;
  std::optional<std::string> hash;
  friend bool operator==(const Choice&, const Choice&) = default;
};
using AnchorModel = Choice;

void write_json(json::Writer& w, const Ask& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Ask& v);
void write_json(json::Writer& w, const Told& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Told& v);
void write_json(json::Writer& w, const Said& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Said& v);
void write_json(json::Writer& w, const Question& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Question& v);
void write_json(json::Writer& w, const Choice& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Choice& v);

inline constexpr std::string_view kAnchorModelFile = "anchor.model";

// The record of "anchor.model"; none when the file is missing, unreadable or not such a record.
std::optional<AnchorModel> read_anchor_model(const std::filesystem::path& data_dir);
// Writes the whole file (compact JSON); a failed write is not reported.
void write_anchor_model(const std::filesystem::path& data_dir, const AnchorModel& record);

}  // namespace tavrin::service::anchor
