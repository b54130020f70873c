// The fetch of an offered installer from the members.
#include "tavrin/service/rollout/fetch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <mutex>
#include <set>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/serve.hpp"

namespace tavrin::service::rollout {
namespace cs = consensus::state;
namespace fs = std::filesystem;

namespace {

// A member that is off answers nothing: with the transport's own 30 s idle time-out a fetch would
// wait that long on each such member before it asks the next. Keep-alives every second keep a
// transfer from a member that is there well inside 5 s.
const network::TransportSettings kFetchTransport{std::chrono::milliseconds(1000),
                                                 std::chrono::milliseconds(5000)};

std::mutex claims_lock;
std::set<std::string> claims;  // the installers being fetched, by absolute path

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return to_hex(digest);
}

// The verified bytes written whole under the installer's own name (a side file, flushed, renamed).
// Blocking.
Result<void> keep_installer(const fs::path& data_dir, const cs::File& file, const Bytes& bytes) {
  return write_file_atomic(installer_path(data_dir, file), std::span<const std::uint8_t>(bytes));
}

// The installer's bytes from one member, checked against the offer.
network::Task<Result<Bytes>> receive(network::Connection& connection, const cs::File& file) {
  auto stream = co_await connection.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto w = co_await stream->write(as_bytes(file.sha256)); !w)
    co_return std::unexpected(w.error());
  if (auto w = co_await stream->finish(); !w) co_return std::unexpected(w.error());
  std::array<std::uint8_t, 8> head{};
  if (auto r = co_await stream->read_exact(head); !r) co_return std::unexpected(r.error());
  // The length is judged before a byte of the installer is read or room is made for it.
  const std::uint64_t length = boost::endian::load_little_u64(head.data());
  if (length == 0 || length > kInstallerMost || length != file.size)
    co_return fail(std::string(kNotHeld));
  Bytes bytes(static_cast<std::size_t>(length));
  if (auto r = co_await stream->read_exact(bytes); !r) co_return std::unexpected(r.error());
  if (sha256_hex(bytes) != file.sha256) co_return fail(std::string(kNotOffered));
  co_return bytes;
}

}  // namespace

std::chrono::seconds attempt_limit(std::uint64_t size) {
  return std::chrono::seconds(60 + static_cast<std::int64_t>(size / (1u << 20)));
}

std::optional<FetchClaim> FetchClaim::take(const fs::path& installer) {
  std::string key = fs::absolute(installer).lexically_normal().string();
  std::lock_guard guard(claims_lock);
  if (!claims.insert(key).second) return std::nullopt;
  return FetchClaim(std::move(key));
}

FetchClaim::~FetchClaim() {
  if (key_.empty()) return;
  std::lock_guard guard(claims_lock);
  claims.erase(key_);
}

network::Task<Result<void>> fetch_from_member(network::Endpoint& endpoint, NodeId member,
                                              fs::path data_dir, cs::File file,
                                              std::optional<std::chrono::milliseconds> limit) {
  network::NodeAddr address{member, {}, {}};
  std::string alpn(network::kAlpnUpdate);
  using namespace boost::asio::experimental::awaitable_operators;
  // A member that stalls must not hold the fetch: the connection and the bytes come within the
  // limit.
  std::optional<network::Connection> connection;
  auto exchange = [&]() -> network::Task<Result<Bytes>> {
    auto connected =
        co_await endpoint.connect(std::move(address), std::move(alpn), kFetchTransport);
    if (!connected) co_return std::unexpected(connected.error());
    connection.emplace(std::move(*connected));
    co_return co_await receive(*connection, file);
  };
  const std::chrono::nanoseconds allowed =
      limit ? std::chrono::nanoseconds(*limit) : std::chrono::nanoseconds(attempt_limit(file.size));
  auto raced = co_await (exchange() || network::sleep_for(allowed));
  if (connection) connection->close(0, "");
  if (raced.index() == 1) co_return fail("the member sent it too slowly");
  auto& got = std::get<0>(raced);
  if (!got) co_return std::unexpected(got.error());
  auto keeping = ring::run_on_engine([data_dir, file, bytes = std::move(*got)]() -> Result<void> {
    return keep_installer(data_dir, file, bytes);
  });
  co_return co_await std::move(keeping);
}

network::Task<bool> fetch_offered_installer(FetchParts parts, cs::Rollout rollout) {
  const cs::File* found = file_for_platform(rollout.offer, parts.platform);
  if (!found || !is_installer_name(found->sha256)) co_return false;
  const cs::File file = *found;
  if (installer_is_kept(parts.data_dir, file)) co_return true;
  auto claim = FetchClaim::take(installer_path(parts.data_dir, file));
  if (!claim) co_return false;  // another fetch is bringing it
  for (const auto& member : parts.members) {
    if (member == parts.self) continue;
    // Every failure only passes the turn to the next member.
    auto trying = fetch_from_member(*parts.endpoint, member, parts.data_dir, file);
    if (auto got = co_await std::move(trying)) co_return true;
  }
  co_return false;
}

}  // namespace tavrin::service::rollout
