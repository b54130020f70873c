#pragma once
// The routes under /terminal/v1 that this device's own page calls: the terminals listed and
// opened, a terminal's output streamed from an offset, its input typed, its size set, and the
// terminal closed. Every route answers only this computer (403 with an empty body otherwise).
#include <memory>

#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/jobs.hpp"

namespace tavrin::service::page::terminals {

struct TerminalHandles {
  // Where the writes to the shells run: a lane of the page's pool with a place for each terminal
  // that may be open (`kMostRunning`).
  std::shared_ptr<jobs::Lane> writers;
};

api::Router terminal_routes(TerminalHandles handles);

}  // namespace tavrin::service::page::terminals
