// Datagram sockets on POSIX systems, with Linux's segmentation offload (UDP_SEGMENT to send a
// run, UDP_GRO to receive one) where the kernel has it; elsewhere the options are refused and
// every datagram takes its own call.
#include "tavrin/platform/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Fallbacks for headers that lack these names; whether the running kernel knows the option shows
// only when a call uses it.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SO_RCVBUFFORCE
// Zero marks the forcing option as absent, and set_buffer then goes straight to the plain one.
#define SO_RCVBUFFORCE 0
#endif
#ifndef SO_SNDBUFFORCE
#define SO_SNDBUFFORCE 0
#endif
#ifndef SOL_UDP
#define SOL_UDP IPPROTO_UDP
#endif

namespace tavrin::platform {

namespace {

// Tries the option that passes the system's cap (it needs the right to), then the plain one.
void set_buffer(SocketHandle fd, int forced, int plain, int size) {
  if (forced != 0 && ::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

}  // namespace

void set_udp_buffer_sizes(SocketHandle fd, int size) {
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, size);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, size);
}

// The result is ignored on purpose: without the option each receive returns a single datagram,
// which receive_udp reports in the same form.
void enable_udp_receive_batching(SocketHandle fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
}

UdpSendResult send_udp(SocketHandle fd, const boost::asio::ip::udp::endpoint& to,
                       std::span<const std::uint8_t> data, std::size_t segment) {
  // Data that fits in one segment goes out as a plain datagram. With a segment of 1200, 3000 bytes
  // leave in one call as datagrams of 1200, 1200 and 600.
  bool segmented = segment > 0 && data.size() > segment;
  for (;;) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_FIRSTHDR treats this buffer as a cmsghdr, hence the alignment.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
    if (segmented) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      auto* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The kernel reads the segment size as a 16-bit value, so the type has to match the length
      // given in cmsg_len.
      auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    if (::sendmsg(fd, &msg, 0) >= 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    // The socket's send buffer is full and nothing was sent; the caller may try the same data
    // again later.
    if (err == EAGAIN || err == EWOULDBLOCK) return {UdpSendStatus::would_block, err};
    // With a segment size attached, these errors can mean that the kernel or the device won't
    // split the data. They get their own status so that the caller can send the datagrams singly;
    // without one they are ordinary failures.
    if (segmented && (err == EIO || err == EINVAL || err == ENOPROTOOPT))
      return {UdpSendStatus::no_segmentation, err};
    return {UdpSendStatus::failed, err};
  }
}

std::optional<UdpReceived> receive_udp(SocketHandle fd, std::span<std::uint8_t> buffer,
                                       boost::asio::ip::udp::endpoint& from) {
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))]{};
    // Rebuilt on each attempt because recvmsg writes the address and control lengths back into it.
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    // MSG_DONTWAIT keeps the call from blocking, even on a blocking socket. Nothing waiting and a
    // real error both return no value.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Shrinks the endpoint from its full capacity to the length of the address received, which
    // differs between IPv4 and IPv6.
    from.resize(std::min<std::size_t>(msg.msg_namelen, from.capacity()));
    // Without a UDP_GRO message the bytes are one datagram, so the segment equals the size. With
    // one, size 3000 and segment 1200 mean three datagrams, the last of 600 bytes.
    UdpReceived got{static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
    for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) got.segment = static_cast<std::size_t>(g);
      }
    }
    return got;
  }
}

}  // namespace tavrin::platform
