#pragma once
// `on_executor`: a layer for routes whose handlers reach into state that one executor owns (the
// service's loop), run there from the HTTP servers' threads.
#include <boost/asio/any_io_executor.hpp>

#include "tavrin/api/http.hpp"

namespace tavrin::api {

// Runs a handler on `executor`, and the chunks of its streamed answer too, the caller resuming on
// its own executor. A caller that stops waiting (its client went away, the server stops) cancels
// the work on `executor`, and never once the work has ended. `executor` runs one thing at a time
// (a loop of one thread, or a strand).
Layer on_executor(boost::asio::any_io_executor executor);

}  // namespace tavrin::api
