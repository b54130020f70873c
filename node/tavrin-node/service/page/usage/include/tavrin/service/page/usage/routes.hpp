#pragma once
// GET "/usage/v1" (the last days' usage by day, key and model as JSON) and GET "/usage/v1/export"
// (the same days as CSV), for this device's own page only. The first assembly in a process starts
// the usage book's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/service/page/usage/book.hpp"

namespace tavrin::service::page::usage {

// The day count of the query's first "days=" piece, 1 to 400; 30 without a readable one.
std::uint64_t days_query(std::optional<std::string_view> query);

// The range of days: `count` local dates ending with `today`, earliest first.
std::vector<std::string> day_range(const std::tm& today, std::uint64_t count);

// The JSON answer's body and the CSV of a book over a range of days.
nlohmann::ordered_json usage_summary(const Book& book, const std::vector<std::string>& range);
std::string usage_csv(const Book& book, const std::vector<std::string>& range);

api::Router usage_routes(std::filesystem::path data_dir, std::function<std::string()> model_label);

}  // namespace tavrin::service::page::usage
