// The serving side of an update: installers for members, channel files for the desktop app.
#include "tavrin/service/rollout/serve.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/rollout/kept.hpp"

namespace tavrin::service::rollout {
namespace fs = std::filesystem;

namespace {

// Both cases of letters pass. The ranges are spelled out so that the answer does not depend on the
// locale.
bool hex_digit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The installer named by the request, whole; empty when it is missing, unreadable or larger than
// any member would take.
Bytes read_installer(const fs::path& data_dir, const std::string& name) {
  // The name has passed the digit check in `serve_stream`, so it holds no separator or dot and
  // stays a direct child of the folder.
  auto bytes = read_file(updates_path(data_dir) / name, kInstallerMost);
  return bytes ? std::move(*bytes) : Bytes{};
}

// The folder and the stream are taken by value because the task runs on after the loop that
// spawned it has moved to the next stream.
network::Task<void> serve_stream(fs::path data_dir, network::Stream stream) {
  std::array<std::uint8_t, kRequestBytes> request{};
  if (auto r = co_await stream.read_exact(request); !r) co_return;  // dropped: no answer
  // Hexadecimal digits are ASCII, so a request of them is UTF-8 too.
  if (!std::ranges::all_of(request, hex_digit)) co_return;
  const std::string name(request.begin(), request.end());
  auto reading = ring::run_on_engine(
      [data_dir, name]() -> Result<Bytes> { return read_installer(data_dir, name); });
  auto read = co_await std::move(reading);
  // A failed read and a missing installer look alike to the asker: both give a length of 0.
  const Bytes installer = read ? std::move(*read) : Bytes{};
  std::array<std::uint8_t, 8> length{};
  // Low byte first: an installer of 258 bytes is announced as 02 01 00 00 00 00 00 00, which
  // `receive` on the other side loads in the same order.
  boost::endian::store_little_u64(length.data(), installer.size());
  // The bytes follow only a length that went out. The stream is finished in either case, and a
  // failure of these last writes is dropped since nobody is left to tell.
  if (auto w = co_await stream.write(length); w && !installer.empty())
    (void)co_await stream.write(installer);
  (void)co_await stream.finish();
}

}  // namespace

network::Task<void> serve_update_streams(fs::path data_dir, network::Connection connection) {
  // The group runs on this coroutine's own executor and gathers one task per stream, so a long
  // transfer does not keep the next request waiting.
  TaskGroup streams(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) break;  // the connection closed or was lost
    streams.spawn(serve_stream(data_dir, std::move(*stream)));
  }
  // Streams accepted before the end may still be answering. Waiting here keeps the connection, a
  // parameter of this coroutine, alive until they are done.
  co_await streams.wait();
}

// The end of the connection is the normal way out of the serving loop, so the handler reports
// success even when the connection was lost.
network::Task<Result<void>> UpdateHandler::accept(network::Connection connection) {
  co_await serve_update_streams(data_dir_, std::move(connection));
  co_return Result<void>{};
}

std::string publication_date(std::int64_t since_ms) {
  using namespace std::chrono;
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds since 1970.
  constexpr std::int64_t kFirst = -62'167'219'200, kEnd = 253'402'300'800;
  // Division truncates toward zero, so -1 ms gives 0 and is then lowered to -1, the last second of
  // 1969. -1000 ms divides evenly and stays at -1.
  std::int64_t secs = since_ms / 1000;
  if (since_ms % 1000 != 0 && since_ms < 0) --secs;  // rounded down, also before 1970
  // Judged before the calendar conversion, so the year below fits its four digits.
  if (secs < kFirst || secs >= kEnd) return {};
  const sys_seconds at{seconds(secs)};
  // `floor` goes to the earlier midnight also before 1970: second -1 falls on day -1 with 86,399
  // seconds left, which reads 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::optional<Bytes> channel_file_json(const fs::path& data_dir,
                                       const consensus::state::Rollout& rollout,
                                       std::string_view platform) {
  const auto* file = file_for_platform(rollout.offer, platform);
  if (!file || !installer_is_kept(data_dir, *file)) return std::nullopt;
  // The keys are written by hand in alphabetical order; the channel test compares the whole text,
  // so moving one changes the expected file.
  json::Writer w;
  w.begin_object();
  w.key("notes");
  w.string(rollout.offer.notes);
  w.key("pub_date");
  w.string(publication_date(rollout.since_ms));
  w.key("signature");
  w.string(file->signature);
  w.key("url");
  w.string("/updates/" + file->sha256);
  w.key("version");
  w.string(rollout.offer.version);
  w.end_object();
  const std::string& text = w.str();
  Bytes out;
  out.reserve(std::max<std::size_t>(128, text.size()));
  out.assign(text.begin(), text.end());
  return out;
}

}  // namespace tavrin::service::rollout
