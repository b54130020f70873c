// Installers moved between members over "tavrin/update/1" on real QUIC endpoints on loopback: what
// the serving side answers, and a fetch that passes over a member without the installer, refuses
// bytes that are not the offered installer or a length beyond 2 GiB, and keeps the installer whole.
#include <gtest/gtest.h>

#include <boost/endian/conversion.hpp>
#include <sodium.h>

#include <array>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/rollout/fetch.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/serve.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::rollout;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;

namespace {

// A repeatable pattern in which neighbouring seeds stay close: seeds 8 and 9 give the same bytes
// up to index 5, where 663 >> 3 is 82 and 664 >> 3 is 83, and then differ in one byte out of
// eight.
Bytes installer_bytes(std::uint8_t seed, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return out;
}

std::string sha256_of(const Bytes& bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return to_hex(digest);
}

// The target is this computer's platform, so a fetch that chooses by platform picks this file out
// of an offer.
cs::File file_of(const Bytes& bytes) {
  return cs::File{this_platform(), "setup", sha256_of(bytes), bytes.size(), "sig"};
}

// The name is not checked against the bytes. The test relies on that to have a member keep the
// wrong bytes under an offered digest.
void keep(const fs::path& data, const std::string& name, const Bytes& bytes) {
  ASSERT_TRUE(write_file_atomic(updates_path(data) / name, bytes));
}

// Takes every request and answers it with a length and nothing after it, or with nothing at all.
class Misbehaving : public network::ProtocolHandler {
 public:
  // With no length the handler reads the request and then leaves the stream open without a word,
  // so the asking side can only wait.
  explicit Misbehaving(std::optional<std::uint64_t> length) : length_(length) {}
  network::Task<Result<void>> accept(network::Connection connection) override {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return Result<void>{};
    std::array<std::uint8_t, kRequestBytes> request{};
    (void)co_await stream->read_exact(request);
    if (length_) {
      std::array<std::uint8_t, 8> length{};
      boost::endian::store_little_u64(length.data(), *length_);
      (void)co_await stream->write(length);
      (void)co_await stream->finish();
    }
    // Waiting here keeps the connection and its stream alive until the other side closes.
    // Returning at once would let go of them, and the silent member would look like one that hung
    // up.
    co_await connection.wait_closed();
    co_return Result<void>{};
  }
  std::string debug() const override { return "Misbehaving"; }

 private:
  std::optional<std::uint64_t> length_;
};

// Members are destroyed in reverse order, so the router and the endpoint go before the folder they
// serve from.
struct Member {
  test_support::TempFolder data;
  network::NodeKey key = network::NodeKey::generate();
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<network::Router> router;
  NodeId id() const { return key.id(); }
};

void start(Member& m, boost::asio::any_io_executor ex,
           const std::shared_ptr<network::AddressBook>& book,
           const std::shared_ptr<network::MemberSet>& members,
           std::shared_ptr<network::ProtocolHandler> handler) {
  auto serving = test_support::serve_to_members(
      ex, m.key, book, members, std::string(network::kAlpnUpdate), std::move(handler));
  m.endpoint = std::move(serving.endpoint);
  m.router = std::move(serving.router);
}

// Everything that arrives on the stream until its end; none when it was reset or failed first.
network::Task<std::optional<Bytes>> read_to_end(network::Stream& stream) {
  Bytes out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    // A read of 0 bytes is the end of the stream, and an error drops what was collected so far.
    // Otherwise only the first *n bytes of the buffer are new; the rest is left from earlier
    // reads.
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The answer as the protocol sends it: eight bytes of length, lowest byte first, then the
// installer. For 300'000 the length bytes are E0 93 04 and five zeros, and the whole answer is
// 300'008 bytes.
Bytes length_then(std::uint64_t length, const Bytes& bytes = {}) {
  Bytes out(8);
  boost::endian::store_little_u64(out.data(), length);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

TEST(UpdateProtocol, MembersAnswerWhatTheyKeepAndFetchesTakeOnlyTheOfferedInstaller) {
  test_support::run_async([]() -> network::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Member self, empty, holder, liar, boaster, silent;
    auto book = std::make_shared<network::AddressBook>();
    auto members = std::make_shared<network::MemberSet>(std::vector<NodeId>{
        self.id(), empty.id(), holder.id(), liar.id(), boaster.id(), silent.id()});
    start(self, ex, book, members, std::make_shared<UpdateHandler>(self.data.path));
    start(empty, ex, book, members, std::make_shared<UpdateHandler>(empty.data.path));
    start(holder, ex, book, members, std::make_shared<UpdateHandler>(holder.data.path));
    start(liar, ex, book, members, std::make_shared<UpdateHandler>(liar.data.path));
    // One byte past the largest length a fetch accepts.
    start(boaster, ex, book, members, std::make_shared<Misbehaving>(kInstallerMost + 1));
    start(silent, ex, book, members, std::make_shared<Misbehaving>(std::nullopt));
    const Bytes installer = installer_bytes(7, 300'000);
    const cs::File file = file_of(installer);
    // For now the holder is the only member with the installer, so a fetch that succeeds must have
    // reached it.
    keep(holder.data.path, file.sha256, installer);

    // The serving side, asked directly: the installer it keeps, a length of 0 for one it never
    // stored, and no answer at all for a request one digit short.
    const network::NodeAddr holder_addr = test_support::direct_address(*holder.endpoint);
    auto connection =
        co_await self.endpoint->connect(holder_addr, std::string(network::kAlpnUpdate));
    CO_ASSERT_TRUE(connection);
    struct Ask {
      std::string request;
      std::optional<Bytes> answer;
    };
    // The last request has the right length, 64 characters, but g is not a hexadecimal digit:
    // length alone does not make a request valid.
    const std::vector<Ask> asks{
        {file.sha256, length_then(installer.size(), installer)},
        {std::string(64, 'f'), length_then(0)},
        {file.sha256.substr(1), std::nullopt},
        {std::string(63, '0') + "g", std::nullopt},
    };
    for (const auto& ask : asks) {
      auto stream = co_await connection->open_stream();
      CO_ASSERT_TRUE(stream);
      CO_ASSERT_TRUE(co_await stream->write(as_bytes(ask.request)));
      // Ending the stream tells the serving side that no more is coming, so the request of 63
      // digits is seen to be short instead of being waited for.
      CO_ASSERT_TRUE(co_await stream->finish());
      auto answer = co_await read_to_end(*stream);
      if (ask.answer) {
        CO_ASSERT_TRUE(answer);
        EXPECT_TRUE(*answer == *ask.answer) << ask.request << ": " << answer->size() << " bytes";
      } else {
        // Dropped: reset, or ended without a byte.
        EXPECT_TRUE(!answer || answer->empty()) << ask.request;
      }
    }
    EXPECT_FALSE(connection->is_closed());  // a bad request costs only its stream
    connection->close(0, "");

    // A member without the installer is passed over for the next one.
    const cs::Rollout rollout{
        cs::Offer{"2.0", "", {cs::File{"other-arch", "x", std::string(64, 'e'), 1, ""}, file}, 1},
        0, false};
    // The offer lists a file for another target first, so the fetch must choose by platform and
    // not by place. The fetching device is itself in the member list and has to be passed over, as
    // does the empty member, before the holder is reached.
    auto fetching = fetch_offered_installer(FetchParts{self.endpoint,
                                                       {self.id(), empty.id(), holder.id()},
                                                       self.id(),
                                                       self.data.path,
                                                       this_platform()},
                                            rollout);
    EXPECT_TRUE(co_await std::move(fetching));
    // The reading limit of 1 << 20 is 1'048'576 bytes, well above the 300'000 of this installer.
    EXPECT_EQ(read_file(installer_path(self.data.path, file), 1 << 20).value(), installer);
    // concat adds ".part" to the file name itself, without a separator. Nothing under that name
    // may remain beside the finished installer.
    EXPECT_FALSE(fs::exists(fs::path(installer_path(self.data.path, file)).concat(".part")));

    // Bytes of the right length whose SHA-256 differs never reach the folder; nor does a length
    // past 2 GiB get read.
    const Bytes other = installer_bytes(8, 200'000), forged = installer_bytes(9, 200'000);
    const cs::File wanted = file_of(other);
    // The liar keeps the forged bytes under the digest of the real ones. Both are 200'000 bytes
    // long, so the announced length agrees with the offer and only the digest of what arrived
    // gives the forgery away.
    keep(liar.data.path, wanted.sha256, forged);
    auto lying = fetch_from_member(*self.endpoint, liar.id(), self.data.path, wanted);
    auto lied = co_await std::move(lying);
    CO_ASSERT_TRUE(!lied);
    EXPECT_EQ(lied.error().message, kNotOffered);
    cs::File huge = wanted;
    // The offered size is raised to the very length the boaster announces. The two agree, so the
    // refusal must come from the limit and not from a mismatch.
    huge.size = kInstallerMost + 1;
    auto boasting = fetch_from_member(*self.endpoint, boaster.id(), self.data.path, huge);
    auto boasted = co_await std::move(boasting);
    CO_ASSERT_TRUE(!boasted);
    EXPECT_EQ(boasted.error().message, kNotHeld);
    // A member that takes the request and sends nothing is given up at the attempt's time limit.
    auto stalling = fetch_from_member(*self.endpoint, silent.id(), self.data.path, wanted,
                                      std::chrono::milliseconds(300));
    auto stalled = co_await std::move(stalling);
    CO_ASSERT_TRUE(!stalled);
    EXPECT_EQ(stalled.error().message, "the member sent it too slowly");
    EXPECT_FALSE(installer_is_kept(self.data.path, wanted));
    // The one entry is the installer fetched earlier: the three failed attempts left no partial
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(updates_path(self.data.path)),
                            fs::directory_iterator{}),
              1);

    keep(holder.data.path, wanted.sha256, other);
    const cs::Rollout next{cs::Offer{"3.0", "", {wanted}, 1}, 0, false};
    // The liar and the boaster come first, so a forged answer and an excessive length must each
    // move the fetch on to the next member instead of ending it. The silent member is left out,
    // since it would hold the fetch until the time limit.
    auto again =
        fetch_offered_installer(FetchParts{self.endpoint,
                                           {liar.id(), boaster.id(), self.id(), holder.id()},
                                           self.id(),
                                           self.data.path,
                                           this_platform()},
                                next);
    EXPECT_TRUE(co_await std::move(again));
    EXPECT_TRUE(installer_is_kept(self.data.path, wanted));

    for (Member* m : {&self, &empty, &holder, &liar, &boaster}) co_await m->router->shutdown();
  });
}

TEST(UpdateProtocol, OneFetchAtATimeWritesAnInstaller) {
  test_support::TempFolder data;
  const fs::path path = updates_path(data.path) / std::string(64, 'a');
  {
    // The claim lasts as long as the object, so first must stay in scope while the other attempts
    // are made.
    auto first = FetchClaim::take(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(FetchClaim::take(path));
    // The added "." makes a different spelling of the same path, and the claim must still be
    // refused. A different file name, as in the next line, is free.
    EXPECT_FALSE(FetchClaim::take(updates_path(data.path) / "." / std::string(64, 'a')));
    EXPECT_TRUE(FetchClaim::take(updates_path(data.path) / std::string(64, 'b')));
  }
  // The end of the block destroyed first and gave the path back. The refused attempts above had
  // not released it, or the second of them would have succeeded.
  EXPECT_TRUE(FetchClaim::take(path));
}
