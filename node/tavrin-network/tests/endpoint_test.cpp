/*
 * Tests endpoints over real loopback connections, from plain streams up to the router, the
 * members-only wrapper, probes and framed links. Both ends of a connection live in one coroutine
 * run by run_async: the client connects, then the server accepts, and the two are driven in turn.
 * Where both must run at once, one side is spawned on the same executor. Checks on work that a
 * handler does by itself come after a short sleep, because connect does not wait for the handler.
 */
#include <boost/asio/this_coro.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/endian/conversion.hpp>

#include "harness.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/probe.hpp"

namespace tavrin::network {
namespace {
using namespace testing;
using namespace std::chrono_literals;

// The result only borrows the text, which must outlive it; the string literals passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Endpoint, DialsByNodeIdAndEchoesAStream) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {std::string(kAlpnProbe)});
    // An endpoint that only dials needs no protocols of its own.
    auto client = must_bind(ex, {});
    auto conn = co_await client->connect(direct(*server), std::string(kAlpnProbe));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    // A plain return is not allowed in a coroutine, which rules out gtest's ASSERT macros; the
    // tests use EXPECT and leave with co_return instead.
    if (!conn) co_return;
    auto in = co_await server->accept();
    EXPECT_TRUE(in);
    EXPECT_EQ(in->remote_id(), client->id());
    EXPECT_EQ(in->alpn(), kAlpnProbe);
    EXPECT_EQ(conn->remote_id(), server->id());

    auto out = co_await conn->open_stream();
    EXPECT_TRUE(out);
    EXPECT_TRUE(co_await out->write(bytes_of("hello")));
    // Finishing ends only this direction; the answer still comes back on the same stream.
    EXPECT_TRUE(co_await out->finish());
    auto s = co_await in->accept_stream();
    EXPECT_TRUE(s);
    std::array<std::uint8_t, 5> buf{};
    EXPECT_TRUE(co_await s->read_exact(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
    std::uint8_t more;
    // A successful read of 0 bytes is the end of the stream, so nothing followed the five bytes.
    auto end = co_await s->read_some({&more, 1});
    EXPECT_TRUE(end && *end == 0);
    EXPECT_TRUE(co_await s->write(bytes_of("world")));
    EXPECT_TRUE(co_await s->finish());
    EXPECT_TRUE(co_await out->read_exact(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "world");

    conn->close(81, "the peer went silent");
    // The close has to travel to the other side first; its code and reason can be read there
    // afterwards.
    co_await in->wait_closed();
    auto info = in->close_info();
    EXPECT_TRUE(info && info->by_peer);
    EXPECT_EQ(info->code, 81u);
    EXPECT_EQ(info->reason, "the peer went silent");
    client->close();
    server->close();
  });
}

// TLS takes at most eight protocols a session; a node serves more. Every one must be agreed, and
// one the server does not serve still refused.
TEST(Alpn, EveryOneOfTenProtocolsIsAgreed) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> names;
    // Makes the names test-0 to test-9, so test-10 further down is the first one not served.
    for (int i = 0; i < 10; ++i) names.push_back("tavrin/test-" + std::to_string(i) + "/1");
    auto server = must_bind(ex, names);
    auto client = must_bind(ex, {});
    for (const auto& name : names) {
      auto conn = co_await client->connect(direct(*server), name);
      EXPECT_TRUE(conn) << name << ": " << (conn ? "" : conn.error().message);
      // Without a connection there is nothing for the server to accept, so the accept below would
      // wait in vain.
      if (!conn) continue;
      EXPECT_EQ(conn->alpn(), name);
      auto in = co_await server->accept();
      EXPECT_TRUE(in);
      if (in) {
        EXPECT_EQ(in->alpn(), name);
      }
      conn->close(0, "done");
    }
    // The second value is the idle time-out, which bounds a failing handshake to 800 ms.
    TransportSettings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(800)};
    auto other = co_await client->connect(direct(*server), "tavrin/test-10/1", quick);
    EXPECT_FALSE(other);
    client->close();
    server->close();
  });
}

// A pair of endpoints with one connection between them, for tests that need a stream or two.
struct Pair {
  std::shared_ptr<Endpoint> server, client;
  Connection out, in;
};

// Connects first and accepts second, so both ends are set up when it returns. If a step fails, the
// test is marked as failed and that end stays a default-made Connection.
Task<Pair> make_pair(std::string alpn = std::string(kAlpnProbe)) {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  p.server = must_bind(ex, {alpn});
  p.client = must_bind(ex, {});
  auto out = co_await p.client->connect(direct(*p.server), alpn);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  if (out) p.out = *out;
  auto in = co_await p.server->accept();
  EXPECT_TRUE(in);
  if (in) p.in = *in;
  co_return p;
}

TEST(Endpoint, MovesFourMebibytesBothWaysIntact) {
  run_async([]() -> Task<void> {
    auto p = co_await make_pair();
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> data(4 << 20);
    // The pattern is uneven so that lost or shifted bytes show: byte 1 is 7919 >> 3 = 989, which
    // is 221 in eight bits, and byte 2 is 187. It repeats only every 2048 bytes.
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    auto out = co_await p.out.open_stream();
    // The server echoes while the client still writes: both directions run at once.
    asio::co_spawn(
        ex,
        [](Connection in) -> Task<void> {
          // The connection is a parameter and not a capture: parameters live in the coroutine's
          // frame, while captures would die with the temporary lambda.
          auto s = co_await in.accept_stream();
          std::vector<std::uint8_t> buf(100'000);
          for (;;) {
            auto n = co_await s->read_some(buf);
            // The loop ends on an error as well as at the end of the stream, so the echo cannot
            // spin on a broken connection.
            if (!n || *n == 0) break;
            co_await s->write({buf.data(), *n});
          }
          co_await s->finish();
        }(p.in),
        asio::detached);
    // Borrows the stream and the data, so both must outlive the write; the test's own frame holds
    // them while it reads the echo.
    auto writer = [](Stream& s, const std::vector<std::uint8_t>& d) -> Task<void> {
      EXPECT_TRUE(co_await s.write(d));
      EXPECT_TRUE(co_await s.finish());
    };
    asio::co_spawn(ex, writer(*out, data), asio::detached);
    std::vector<std::uint8_t> back(data.size());
    EXPECT_TRUE(co_await out->read_exact(back));
    EXPECT_TRUE(back == data);
    std::uint8_t extra;
    // The echo finishes its side only after it has read the writer's end, so 0 here shows that the
    // end went both ways and no byte was added.
    EXPECT_EQ(co_await out->read_some({&extra, 1}), 0u);
    p.client->close();
    p.server->close();
  });
}

TEST(Endpoint, ResetAndRefusalsReachThePeer) {
  run_async([]() -> Task<void> {
    auto p = co_await make_pair();
    auto out = co_await p.out.open_stream();
    // A peer learns of a QUIC stream only when something arrives on it, so one byte is sent before
    // the accept.
    EXPECT_TRUE(co_await out->write(bytes_of("x")));
    auto s = co_await p.in.accept_stream();
    std::uint8_t b;
    // The byte is read before the reset, since a reset may discard data that has not been read
    // yet.
    EXPECT_TRUE(co_await s->read_exact({&b, 1}));
    out->reset(7);
    auto r = co_await s->read_some({&b, 1});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message, "the peer reset the stream (code 7)");
    }

    // No address at all: nothing to dial.
    auto nowhere = co_await p.client->connect(NodeAddr{NodeKey::generate().id(), {}, {}},
                                              std::string(kAlpnProbe));
    EXPECT_FALSE(nowhere);
    // A protocol the server does not serve is refused in the handshake.
    TransportSettings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(800)};
    auto other = co_await p.client->connect(direct(*p.server), std::string(kAlpnRaft), quick);
    EXPECT_FALSE(other);
    // Nobody listening: the handshake gives up after the idle time-out.
    auto silent = must_bind(co_await asio::this_coro::executor, {});
    // The address is noted while the endpoint is still open; after the close nobody answers there.
    auto addr = direct(*silent);
    silent->close();
    auto none = co_await p.client->connect(addr, std::string(kAlpnProbe), quick);
    EXPECT_FALSE(none);
    // ... and the first connection still works.
    auto again = co_await send_ping(p.out, std::chrono::milliseconds(300));
    EXPECT_FALSE(again);  // no probe handler runs here: the echo never comes
    // A ping that timed out must not take the connection down with it.
    EXPECT_FALSE(p.out.is_closed());
    p.client->close();
    p.server->close();
  });
}

// Records the connections that reach it.
class Recorder : public ProtocolHandler {
 public:
  Task<Result<void>> accept(Connection c) override {
    // Recorded before the failure is decided, so a call that fails is counted too.
    seen.push_back(c.remote_id());
    if (fail_next) co_return fail("a broken stream");
    co_return Result<void>{};
  }
  std::string debug() const override { return "Recorder"; }
  std::vector<NodeId> seen;
  // Stays in force for every later call; accept does not clear it.
  bool fail_next = false;
};

// A stranger gets past the wrapper only when the admission lets it in by the id its connection
// proved and puts it in the set; an admission that says yes without doing so lets nobody in.
TEST(MembersOnly, AStrangerComesInOnlyThroughTheAdmission) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {});
    auto welcome = must_bind(ex, {});
    auto stranger = must_bind(ex, {});
    auto members = std::make_shared<MemberSet>();
    auto ask = std::make_shared<Recorder>();
    std::vector<NodeId> asked;
    const NodeId welcome_id = welcome->id();
    // Notes each id it is asked about, then says yes to everybody but adds only one id. `asked` is
    // held by reference and so must outlive the router's use of the admission.
    AdmitStranger admit = [&asked, members, welcome_id](const NodeId& id) -> Task<bool> {
      asked.push_back(id);
      if (id == welcome_id) members->add(id);
      co_return true;  // for the stranger too, but without a place in the set
    };
    Router router(server);
    router.add(std::string(kAlpnAsk), std::make_shared<MembersOnly>(ask, members, admit));
    router.spawn();

    // The connect itself succeeds: the protocol is served, and the wrapper refuses only once the
    // handshake has proved the id.
    auto refused = co_await stranger->connect(direct(*server), std::string(kAlpnAsk));
    EXPECT_TRUE(refused);
    if (refused) {
      co_await refused->wait_closed();
      auto info = refused->close_info();
      EXPECT_TRUE(info && info->code == 403);
    }
    auto admitted = co_await welcome->connect(direct(*server), std::string(kAlpnAsk));
    EXPECT_TRUE(admitted);
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ask->seen, std::vector<NodeId>{welcome_id});
    // The stranger's close was awaited before the second dial, so the order of the two questions
    // is fixed.
    EXPECT_EQ(asked, (std::vector<NodeId>{stranger->id(), welcome_id}));
    EXPECT_TRUE(members->contains(welcome_id));
    EXPECT_FALSE(members->contains(stranger->id()));
    // This closes the server's endpoint too, so only the two clients are left to close.
    co_await router.shutdown();
    welcome->close();
    stranger->close();
  });
}

TEST(MembersOnly, RefusesOutsidersWith403AndPassesMembersOn) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {});
    auto member = must_bind(ex, {});
    auto outsider = must_bind(ex, {});
    auto members = std::make_shared<MemberSet>();
    members->add(member->id());
    auto ask = std::make_shared<Recorder>();
    auto join = std::make_shared<Recorder>();
    Router router(server);
    // No admission is given, so an id outside the set is refused without further question.
    router.add(std::string(kAlpnAsk), std::make_shared<MembersOnly>(ask, members));
    router.add(std::string(kAlpnJoin), join);
    router.spawn();

    auto refused = co_await outsider->connect(direct(*server), std::string(kAlpnAsk));
    EXPECT_TRUE(refused);
    if (refused) {
      co_await refused->wait_closed();
      auto info = refused->close_info();
      EXPECT_TRUE(info && info->by_peer && info->code == 403 &&
                  info->reason == "not a member of this cluster");
    }
    EXPECT_TRUE(ask->seen.empty());
    // Join takes anybody.
    auto joined = co_await outsider->connect(direct(*server), std::string(kAlpnJoin));
    EXPECT_TRUE(joined);
    auto admitted = co_await member->connect(direct(*server), std::string(kAlpnAsk));
    EXPECT_TRUE(admitted);
    co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(join->seen.size(), 1u);
    EXPECT_EQ(ask->seen.size(), 1u);

    // An accepted member's connection stays when it leaves the set; its next one is refused.
    members->remove(member->id());
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(admitted->is_closed());
    auto later = co_await member->connect(direct(*server), std::string(kAlpnAsk));
    // The refusal may show as a failed connect or as a close right after it; both are accepted,
    // and what counts is that the handler saw nothing new.
    if (later) co_await later->wait_closed();
    EXPECT_EQ(ask->seen.size(), 1u);

    // The inner handler's error reaches the caller of the wrapper; a refusal is no error.
    members->add(server->id());  // the wrapper is fed our side of a connection to the server
    ask->fail_next = true;
    // The wrapper is called directly, because the router would only log the error. Seen from this
    // end, the remote id is the server's, which is why the server had to join the set.
    MembersOnly wrapper(ask, members);
    auto direct_conn = co_await member->connect(direct(*server), std::string(kAlpnJoin));
    EXPECT_TRUE(direct_conn);
    if (direct_conn) {
      auto r = co_await wrapper.accept(*direct_conn);
      EXPECT_FALSE(r);
      if (!r) {
        // The wrapper puts its own prefix before the message, so the text is searched for rather
        // than compared whole.
        EXPECT_NE(r.error().message.find("a broken stream"), std::string::npos);
      }
    }
    EXPECT_NE(wrapper.debug().find("MembersOnly"), std::string::npos);
    co_await router.shutdown();
    member->close();
    outsider->close();
  });
}

// The answering side's refusals: each ends the stream without an answer.
TEST(ProbeAnswers, RefuseBadKindsSizesAndShortProbes) {
  run_async([]() -> Task<void> {
    auto p = co_await make_pair();
    struct Case {
      std::vector<std::uint8_t> sent;
      const char* error;
    };
    // Builds a probe's opening: the kind byte 2, then the size in eight little-endian bytes. All
    // nine start as 2 and the last eight are overwritten, so 1000 gives 2, 0xE8, 0x03 and six
    // zeros.
    auto le64 = [](std::uint64_t v) {
      std::vector<std::uint8_t> out(9, 2);
      boost::endian::store_little_u64(out.data() + 1, v);
      return out;
    };
    auto short_probe = le64(1000);
    // Announces 1000 bytes and carries 999, so the stream ends one byte early.
    short_probe.resize(short_probe.size() + 999, 0x5A);
    std::vector<Case> cases;
    cases.push_back({std::vector<std::uint8_t>{3}, "unknown probe 3"});
    cases.push_back({le64(0), "a probe of 0 bytes"});
    // One byte more than 64 MiB, which is 67,108,864.
    cases.push_back({le64(67'108'865), "a probe of 67108865 bytes"});
    cases.push_back({short_probe, "the probe ended early"});
    cases.push_back({std::vector<std::uint8_t>{}, "reading a probe: the stream ended early"});
    for (auto& c : cases) {
      // Each case has a stream of its own on one shared connection, so a refusal must also leave
      // that connection usable for the next case.
      auto out = co_await p.out.open_stream();
      EXPECT_TRUE(co_await out->write(c.sent));
      EXPECT_TRUE(co_await out->finish());
      auto s = co_await p.in.accept_stream();
      auto r = co_await answer_probe_stream(std::move(*s));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message, c.error);
      }
      std::uint8_t b;
      auto answer = co_await out->read_some({&b, 1});
      // The asking side may see an error or a plain end; only an answer byte would be wrong.
      EXPECT_TRUE(!answer || *answer == 0) << c.error;  // no answer comes back
    }
    p.client->close();
    p.server->close();
  });
}

TEST(Probes, PingAndProbeSizesAgainstTheHandler) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await make_pair();
    asio::co_spawn(
        ex, [](Connection in) -> Task<void> { co_await ProbeHandler().accept(in); }(p.in),
        asio::detached);
    auto ping = co_await send_ping(p.out, std::chrono::milliseconds(2000));
    EXPECT_TRUE(ping && ping->count() > 0);
    auto tiny = co_await send_probe(p.out, 0, std::chrono::milliseconds(2000));  // sends one byte
    EXPECT_TRUE(tiny) << (tiny ? "" : tiny.error().message);
    auto big = co_await send_probe(p.out, 4 << 20, std::chrono::milliseconds(10000));
    EXPECT_TRUE(big && big->rate_mbps > 0);
    // A limit too short for the exchange is a time-out, told apart from other failures.
    auto late = co_await send_probe(p.out, 64 << 20, std::chrono::milliseconds(1));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
    }
    // The timed-out probe must leave the connection and its handler able to serve the next
    // request.
    auto after = co_await send_ping(p.out, std::chrono::milliseconds(2000));
    EXPECT_TRUE(after);
    p.client->close();
    p.server->close();
  });
}

TEST(Frames, MismatchedPayloadWritesNothing) {
  run_async([]() -> Task<void> {
    auto p = co_await make_pair(std::string(kAlpnTensor));
    auto out = co_await open_link(p.out, 7);
    EXPECT_TRUE(out);
    std::array<std::uint8_t, 32> header{};
    header.fill(0xAB);
    // One byte short of the 4096 that the call announces.
    std::vector<std::uint8_t> short_payload(4095, 1);
    auto bad = co_await write_frame(*out, header, 4096, short_payload);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().message, "the payload does not match the frame header");
    }
    std::vector<std::uint8_t> payload(4096, 2);
    // Uses the same stream as the failed call. Had that one written anything, the frame read below
    // would be shifted and its payload would not be all 2s.
    EXPECT_TRUE(co_await write_frame(*out, header, 4096, payload));
    EXPECT_TRUE(co_await out->finish());
    auto s = co_await p.in.accept_stream();
    EXPECT_EQ(co_await read_link_header(*s), 7u);
    // Room for the 32 header bytes and the 4096 of payload; the link's own opening has already
    // been read.
    std::vector<std::uint8_t> got(32 + 4096);
    EXPECT_TRUE(co_await s->read_exact(got));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 32, got.end(), [](auto b) { return b == 2; }));
    std::uint8_t extra;
    EXPECT_EQ(co_await s->read_some({&extra, 1}), 0u);

    // A stream that opens with another magic is refused by the reader.
    auto raw = co_await p.out.open_stream();
    EXPECT_TRUE(co_await raw->write(bytes_of("GET / HT")));
    auto s2 = co_await p.in.accept_stream();
    auto magic = co_await read_link_header(*s2);
    EXPECT_FALSE(magic);
    if (!magic) {
      EXPECT_EQ(magic.error().message, "a link starts with an unknown magic");
    }
    p.client->close();
    p.server->close();
  });
}

TEST(Endpoint, AddressBookFindsANodeById) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {std::string(kAlpnProbe)});
    auto book = std::make_shared<AddressBook>();
    // The book is the only source of the server's address, as the dial below names just the id.
    book->set(direct(*server));
    auto client = co_await bind_endpoint(NodeKey::generate(), book, nullptr, {}, loopback());
    EXPECT_TRUE(client);
    if (!client) co_return;
    EXPECT_FALSE(co_await check_relay_reachable(**client));  // no relays: nothing to check
    auto conn =
        co_await (*client)->connect(NodeAddr{server->id(), {}, {}}, std::string(kAlpnProbe));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    auto taken =
        co_await bind_endpoint_with_relays(NodeKey::generate(), {}, server->local_addr(), {});
    // The server still holds this address, so the bind must fail and the error must say which step
    // failed.
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_TRUE(taken.error().message.starts_with("listen address: ")) << taken.error().message;
    }
    auto any = co_await bind_endpoint_with_relays(
        NodeKey::generate(), {}, SocketAddr(asio::ip::make_address("0.0.0.0"), 0), {});
    // Asking for port 0 leaves the choice to the system, and local_addr must report the port it
    // really got.
    EXPECT_TRUE(any && (*any)->local_addr().port() != 0);
    (*client)->close();
    server->close();
  });
}

}  // namespace
}  // namespace tavrin::network
