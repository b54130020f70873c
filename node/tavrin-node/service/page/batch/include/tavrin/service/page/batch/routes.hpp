#pragma once
// The routes under /batch/v1/jobs that this device's own page calls: batch jobs listed, made,
// stopped, resumed and deleted. Every route answers only this computer (403 with an empty body
// otherwise); their file work and the worker's start run on the blocking runner.
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::batch {

using BatchHandles = jobs::PageHandles;

api::Router batch_routes(BatchHandles handles);

}  // namespace tavrin::service::page::batch
