#pragma once
// The system's handle of a socket that another library (asio) opened and owns.
#include <cstdint>

namespace tavrin::platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Keeps the socket from the programs this process starts. asio opens its sockets inheritable; the
// children this layer starts close what they were not given anyway, and this keeps a socket that
// outlives many of them (a listener, the network's own) from any other program started meanwhile.
// Best effort.
void keep_from_children(SocketHandle socket);

}  // namespace tavrin::platform
