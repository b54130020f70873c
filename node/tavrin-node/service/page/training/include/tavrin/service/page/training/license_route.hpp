#pragma once
// GET "/training/v1/license?model=owner/name": a base model's licence as the hub's model API
// tells it ("tags" of the form "license:<id>", "cardData" and "gated"), for the page to show
// before a run starts from it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"

namespace tavrin::service::page::training {

inline constexpr std::string_view kPublicHubAddress = "https://huggingface.co";
inline constexpr std::string_view kNotAHubName = "a Hugging Face model's name: owner/name";

// Where the model API is asked: an https:// address (any other gives no client: 500), the
// certificates its answers are trusted by beside the system's (empty: none more), and the time
// limits of the connection and of the whole question.
struct HubSettings {
  std::string address = std::string(kPublicHubAddress);
  std::filesystem::path ca_file;
  std::chrono::seconds connect_limit{10};
  std::chrono::seconds whole_limit{20};
  // `TAVRIN_HUB` in place of the public hub when it is set.
  static HubSettings from_environment();
};

// One '/', each side 1 to 96 ASCII letters, digits, '.', '_' or '-', neither beginning with '.'.
bool is_hub_model_name(std::string_view text);

// The "model" of a raw query: the first piece that begins "model=", percent-decoded ('+' a
// space); empty without one.
std::string model_param(std::optional<std::string_view> query);

// The answer from the hub's model record: "model", "license" (the rest of the first "license:"
// tag, replaced by a text "cardData"."license"; empty without either), "license_name" and
// "license_link" (copied from "cardData", null when absent) and "gated" (true for true or any
// text).
nlohmann::ordered_json license_answer(std::string_view model, const nlohmann::json& record);

api::Router license_route(HubSettings hub);

}  // namespace tavrin::service::page::training
