#pragma once
// What is made of a run's checkpoint: POST ".../try" runs it on one input of the person's own
// (a picture or sound kept in <run>/tries, or a text on the worker's input) and answers what the
// worker printed; POST ".../export" and ".../publish" start the version's worker (202 and its
// record).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/http.hpp"
#include "tavrin/service/page/training/run_routes.hpp"

namespace tavrin::service::page::training {

// The most of an input that a try takes.
inline constexpr std::uint64_t kTryBodyMost = 20'971'520;
inline constexpr std::string_view kSendAFile = "send a file to try";
inline constexpr std::string_view kNotTriedHere =
    "only a detector, segmenter, classifier, speech recogniser or text reader is tried here";
inline constexpr std::string_view kNoBaseToDraw = "this run names no base image model to draw with";
inline constexpr std::string_view kNotKept = "the file could not be kept to try";
inline constexpr std::string_view kNoAnswer = "the worker did not answer";

// The extension a tried input is kept under, by its Content-Type as a whole ("jpg" for any other
// or none).
std::string_view try_extension(std::string_view content_type);
// The "conf" of a vision try: the first "conf=" piece of the raw query read as a number, used
// when 0 <= conf < 1; 0.05 otherwise.
double try_conf(std::optional<std::string_view> query);
// The checkpoint a vision try runs on: "best.pt" beside the newest checkpoint when that is a file,
// else the newest itself; none when the newest's extension is not exactly "pt".
std::optional<std::string> vision_checkpoint(std::string_view latest);

api::Router version_routes(const RunHandles& handles);

}  // namespace tavrin::service::page::training
