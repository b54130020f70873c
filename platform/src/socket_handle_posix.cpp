/*
 * Adds close-on-exec to a socket's existing descriptor flags, leaving them alone when they can't
 * be read.
 */
#include "tavrin/platform/socket_handle.hpp"

#include <fcntl.h>

namespace tavrin::platform {

void keep_from_children(SocketHandle socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tavrin::platform
