#pragma once
// What the expert measures read of a worker and of their records: the line the worker's output
// ends with, the first characters of the text it measures on, and the order of the list.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::service::page::evaluation {

// The most characters of a text handed to the worker.
inline constexpr std::size_t kMeasureTextMost = 200'000;

// The last of the text's lines ('\n', a '\r' before it dropped) that reads as one JSON value.
std::optional<nlohmann::ordered_json> last_json_line(std::string_view text);
// {"id", "model", "adapter", "run", "label", "when", "tokens", "layers", "experts"} of a record,
// null where it lacks a key.
nlohmann::ordered_json measure_summary(std::string id, const nlohmann::ordered_json& record);
// Newest "when" first (one that is no signed 64-bit integer counts as 0); equal ones keep their
// order.
void sort_experts(std::vector<nlohmann::ordered_json>& summaries);

}  // namespace tavrin::service::page::evaluation
