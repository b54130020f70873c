#pragma once
// The routes under /knowledge/v1 that this device's own page calls: the sets listed and made, a
// set searched, and its wrong answers listed and kept. Every route answers only this computer (403
// with an empty body otherwise); work that reads files or waits for a worker runs on the blocking
// runner.
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::knowledge {

using KnowledgeHandles = jobs::PageHandles;

api::Router knowledge_routes(KnowledgeHandles handles);

}  // namespace tavrin::service::page::knowledge
