#pragma once
// What the assistant keeps in the folder "helper" of the data folder: its mode, its monthly limit
// in tokens, and the logs of the questions it answered ("usage.jsonl") and of the commands run on
// its advice ("commands.jsonl"). Nothing of it lives in memory: every reading is afresh, and a
// missing or damaged file reads as its default.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::service::page::helper {

// <data>/helper
std::filesystem::path helper_folder(const std::filesystem::path& data_dir);

// "advise" when the file "mode", trimmed, says so; "ask" for anything else and for no file.
std::string read_mode(const std::filesystem::path& data_dir);
// The file "limit", trimmed, as an unsigned 64-bit decimal (a leading "+" allowed); 0, no limit,
// for anything else and for no file.
std::uint64_t read_limit(const std::filesystem::path& data_dir);
// The month's first millisecond (UTC) of the time `now_ms`.
std::int64_t month_start_ms(std::int64_t now_ms);
// A count of tokens as the worker gave it, as it adds to the month's use: a non-negative integer,
// else 0.
std::uint64_t counted_tokens(const nlohmann::json& tokens);
// The tokens that the questions of `now_ms`'s month cost: input and output of every usage record
// whose "at" is at or after the month's start, each counted only as a non-negative integer.
std::uint64_t tokens_this_month(const std::filesystem::path& data_dir, std::int64_t now_ms);

}  // namespace tavrin::service::page::helper
