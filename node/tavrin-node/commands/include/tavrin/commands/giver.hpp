#pragma once
// A node started as a pool node by a giver's own node lives as long as its parent keeps the pipe
// on its standard input open.

namespace tavrin::commands {

// With TAVRIN_GIVER set (to anything, empty included), a thread of its own reads standard input and
// ends the process with status 0 as soon as the input ends or fails. Without it, nothing happens.
void watch_giver_stdin();

}  // namespace tavrin::commands
