#pragma once
// The vision routes. This device's own page keeps the served models ("/vision/v1/served") and
// lists and tries the ready ones ("/vision/v1/ready", "/vision/v1/ready/try"); any caller asks a
// served model about a picture ("/v1/vision/detect"), which the office API offers too, behind its
// key. File and worker work runs on the page's pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/jobs.hpp"
#include "tavrin/service/page/vision/served_workers.hpp"

namespace tavrin::service::page::vision {

// The largest picture asked about or tried, and the detection body that carries it as base64.
inline constexpr std::uint64_t kPictureMost = 26'214'400;
inline constexpr std::uint64_t kDetectBodyMost = 34'952'533;

inline constexpr std::string_view kSendImage = "send {model, image} with the picture as base64";
inline constexpr std::string_view kNotBase64 = "the image is not base64";
inline constexpr std::string_view kNameModel = "name the model: ?model=NAME";
inline constexpr std::string_view kOnePicture = "send one picture of 25 MB at most";
inline constexpr std::string_view kNoServed = "no served picture model named ";
inline constexpr std::string_view kNotKept = "the picture could not be kept";
inline constexpr std::string_view kGiveNameAndModel = "give the name programs use and the model";
inline constexpr std::string_view kNoReadyModel = "no ready model of that name";
inline constexpr std::string_view kNoSuchRun = "no such run";
inline constexpr std::string_view kNoCheckpoint = "this run kept no checkpoint yet";
inline constexpr std::string_view kNoSuchServed = "no such served model";
inline constexpr std::string_view kNameReadyModel = "name a ready model of the list";
inline constexpr std::string_view kSendPictureToTry = "send a picture to try";
inline constexpr std::string_view kNotKeptToTry = "the picture could not be kept to try";
inline constexpr std::string_view kWorkerSilent = "the worker did not answer";

struct VisionHandles {
  std::filesystem::path data;
  // The served list's file work and the ready models' one-shot calls.
  api::BlockingRunner blocking;
  // Where a picture waits for its serve worker: a lane of the page's pool of its own, so that
  // models slow to load or to answer never take more of the pool than the lane holds.
  std::shared_ptr<jobs::Lane> waits;
  // The serve workers, shared by every router of these routes (the control API's and the office
  // API's): the node makes them once.
  std::shared_ptr<ServedWorkers> workers;
  VisionLimits limits{};
};

// Pictures of this many served names wait for their workers at once; more wait for a place.
inline constexpr std::size_t kWaitingPicturesMost = 16;

// Every vision route, for the control API.
api::Router vision_routes(VisionHandles handles);
// POST "/v1/vision/detect" alone, for the office API.
api::Router vision_detect_route(VisionHandles handles);

}  // namespace tavrin::service::page::vision
