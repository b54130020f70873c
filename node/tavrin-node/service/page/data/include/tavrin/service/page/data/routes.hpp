#pragma once
// The routes under /data/v1/sets that this device's own page calls: data sets made, listed and
// read, their versions read again, cleaned, laid out as a folder and sampled, and the labeling of
// a set's pictures and sounds under /data/v1/sets/{id}/label. Every route answers only this
// computer (403 with an empty body otherwise); work that waits for a worker or walks a folder runs
// on the blocking runner.
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::data {

using DataHandles = jobs::PageHandles;

api::Router data_routes(DataHandles handles);

}  // namespace tavrin::service::page::data
