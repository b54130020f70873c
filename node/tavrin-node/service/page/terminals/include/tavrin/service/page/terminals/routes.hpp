#pragma once
// The routes under /terminal/v1 that this device's own page calls: the terminals listed and
// opened, a terminal's output streamed from an offset, its input typed, its size set, and the
// terminal closed. Every route answers only this computer (403 with an empty body otherwise).
#include "tavrin/api/http.hpp"

namespace tavrin::service::page::terminals {

api::Router terminal_routes();

}  // namespace tavrin::service::page::terminals
