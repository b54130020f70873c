#pragma once
// The routes under /batch/v1/jobs that this device's own page calls: batch jobs listed, made,
// stopped, resumed and deleted. Every route answers only this computer (403 with an empty body
// otherwise); their file work and the worker's start run on the blocking runner.
#include <filesystem>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::service::page::batch {

struct BatchHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
};

api::Router batch_routes(BatchHandles handles);

}  // namespace tavrin::service::page::batch
