// tavrin-relay-standin [--listen IP:PORT] [--token TOKEN] [--address HOST:PORT]...
// Forwards QUIC datagrams between registered nodes. Prints "listening <port>" once bound, and
// "registered <node id>" for the first registration of each node. Answers each registration with
// "registered" and "observed" (the address it came from). The line "counters" on its standard
// input prints "forwarded <datagrams> <bytes>": what it carried between nodes so far.
// Registrations must be signed for one of its addresses: each --address, or else the address it
// is bound to ("127.0.0.1:<port>"). A registration for another relay is refused.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tavrin/common/time.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/network/relay_wire.hpp"

using namespace tavrin;
using namespace tavrin::network;
namespace wire = tavrin::network::relay_wire;
using udp = boost::asio::ip::udp;

namespace {

struct Registration {
  udp::endpoint addr;
  std::int64_t seen_ms = 0;
};

constexpr std::int64_t kForgetMs = 30'000;

}  // namespace

int main(int argc, char** argv) {
  // A caller that read only the first lines closes its end: the next line must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0";
  std::string token;
  std::vector<std::string> addresses;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen")
      listen = argv[i + 1];
    else if (flag == "--token")
      token = argv[i + 1];
    else if (flag == "--address")
      addresses.emplace_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  auto addr = parse_socket_addr(listen);
  if (!addr) {
    std::fprintf(stderr, "listen address: %s\n", addr.error().message.c_str());
    return 2;
  }
  boost::asio::io_context io;
  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(addr->protocol(), ec);
  if (!ec) sock.bind(*addr, ec);
  if (ec) {
    std::fprintf(stderr, "listen address: %s\n", ec.message().c_str());
    return 1;
  }
  const auto bound = sock.local_endpoint();
  if (addresses.empty()) {
    if (bound.address().is_unspecified()) {
      std::fprintf(stderr, "a relay listening on every interface needs --address HOST:PORT\n");
      return 2;
    }
    addresses.push_back(relay_address_text(bound.address().to_string(), bound.port()));
  }
  std::printf("listening %u\n", bound.port());
  std::fflush(stdout);

  std::map<NodeId, Registration> nodes;
  std::map<udp::endpoint, NodeId> by_addr;
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t forwarded = 0, forwarded_bytes = 0;
  // Without a standard input (its descriptor closed, and maybe taken by the socket) no line comes.
  bool reading_input = sock.native_handle() != STDIN_FILENO && ::fcntl(STDIN_FILENO, F_GETFD) != -1;
  std::string input;
  for (;;) {
    pollfd fds[2] = {{sock.native_handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, reading_input ? 2 : 1, -1) < 0) continue;
    if (reading_input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      char chunk[256];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) {
        reading_input = false;
      } else {
        input.append(chunk, static_cast<std::size_t>(got));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
          if (input.compare(0, end, "counters") == 0)
            std::printf("forwarded %llu %llu\n", static_cast<unsigned long long>(forwarded),
                        static_cast<unsigned long long>(forwarded_bytes));
          std::fflush(stdout);
          input.erase(0, end + 1);
        }
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    udp::endpoint from;
    std::size_t n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    std::span<const std::uint8_t> m(buf.data(), n);
    auto type = wire::message_type(m);
    if (!type) continue;
    std::int64_t now = now_unix_ms();
    if (*type == wire::Type::register_node) {
      auto reg = wire::read_register(m, now, addresses);
      if (!reg) {
        // Only this refusal is answered: the node's own relay list names the wrong address.
        if (reg.error().message == wire::kForAnotherRelay) {
          auto refused = wire::make_refused(reg.error().message);
          sock.send_to(boost::asio::buffer(refused), from, 0, ec);
        }
        continue;
      }
      if (!token.empty() && reg->token != token) {
        auto refused = wire::make_refused("a wrong relay token");
        sock.send_to(boost::asio::buffer(refused), from, 0, ec);
        continue;
      }
      if (auto old = nodes.find(reg->id); old != nodes.end()) {
        by_addr.erase(old->second.addr);
      } else {
        std::printf("registered %s\n", reg->id.text().c_str());
        std::fflush(stdout);
      }
      nodes[reg->id] = Registration{from, now};
      by_addr[from] = reg->id;
      auto ok = wire::make_registered(reg->unix_ms);
      sock.send_to(boost::asio::buffer(ok), from, 0, ec);
      auto seen = wire::make_observed(reg->unix_ms, from);
      sock.send_to(boost::asio::buffer(seen), from, 0, ec);
    } else if (*type == wire::Type::send) {
      auto sender = by_addr.find(from);
      if (sender == by_addr.end()) continue;
      auto& me = nodes[sender->second];
      if (now - me.seen_ms > kForgetMs) continue;
      auto msg = wire::read_addressed(m);
      if (!msg) continue;
      auto dest = nodes.find(msg->id);
      if (dest == nodes.end() || now - dest->second.seen_ms > kForgetMs) continue;
      // Re-address in place: the same layout with the source instead of the destination.
      wire::write_addressed_header(buf.data(), wire::Type::deliver, sender->second);
      sock.send_to(boost::asio::buffer(buf.data(), n), dest->second.addr, 0, ec);
      ++forwarded;
      forwarded_bytes += n - wire::kAddressedHeaderSize;
    }
  }
}
