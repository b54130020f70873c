#pragma once
// The routes under /knowledge/v1 that this device's own page calls: the sets listed and made, a
// set searched, and its wrong answers listed and kept. Every route answers only this computer (403
// with an empty body otherwise); work that reads files or waits for a worker runs on the blocking
// runner.
#include <filesystem>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::service::page::knowledge {

struct KnowledgeHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
};

api::Router knowledge_routes(KnowledgeHandles handles);

}  // namespace tavrin::service::page::knowledge
