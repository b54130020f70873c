// The hub download over the outgoing client: its HEAD, its GET with the redirects to the hub's
// storage and a range to resume, and the checks of what came.
#include "tavrin/models/hub_download.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/status.hpp>

#include <limits>
#include <optional>

#include "tavrin/api/outgoing.hpp"

namespace tavrin::models {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using api::OutgoingFault;

namespace {

constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

std::string wrap(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}

std::string stopped(std::uint64_t done, std::uint64_t total) {
  return fmt::format("the download stopped at {} of {} bytes; run it again to resume", done, total);
}

std::string status_text(unsigned status) {
  const auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return std::to_string(status);
  const auto reason = boost::beast::http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::optional<std::uint64_t> length_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// A hub that stops sending, with its connection still open, must not hold the download for ever:
// nothing for the stall time ends the transfer, as a cut body does.
api::OutgoingRequest hub_request(const store::HubSource& source, std::string method,
                                 std::string url, std::uint64_t most) {
  api::OutgoingRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {{"User-Agent", std::string(store::kDownloadUserAgent)}, {"Accept", "*/*"}};
  r.ca_file = source.ca_file;
  const std::chrono::milliseconds stall = std::max(source.stall, std::chrono::seconds(1));
  r.limits = {stall, stall, std::nullopt, most};
  return r;
}

// What the hub published of the file in its own headers. No redirect is followed, so a hub that
// sends its files from elsewhere still shows what it published.
struct Published {
  std::optional<std::string> sha;
  std::optional<std::uint64_t> size;
};

asio::awaitable<Result<Published>> ask_head(const store::HubSource& source,
                                            const std::string& address) {
  auto call = co_await api::open_outgoing(hub_request(source, "HEAD", address, kNoCap));
  if (!call) co_return fail(ErrorKind::Unavailable, wrap(address, call.error().message));
  const auto& head = call->head();
  if (head.status >= 400 && head.status <= 499)
    co_return fail(ErrorKind::NotFound, wrap(address, status_text(head.status)));
  Published out;
  if (const auto* v = head.header("x-linked-etag")) out.sha = store::parse_linked_etag(*v);
  if (const auto* v = head.header("x-linked-size")) out.size = store::parse_linked_size(*v);
  // A hub that answers with the file itself, not a redirect to its storage, publishes the same in
  // the answer's own headers: a large file's etag is its SHA-256 (a small one's is its git id, no
  // SHA-256), and the length is the file's unless the answer is encoded.
  if (head.status == 200) {
    if (const auto* v = head.header("etag"); v && !out.sha) out.sha = store::parse_linked_etag(*v);
    if (const auto* v = head.header("content-length");
        v && !out.size && !head.header("content-encoding"))
      out.size = store::parse_linked_size(*v);
  }
  co_return out;
}

// The body from `resume` on into `part`; its bytes are reported with the resumed ones.
asio::awaitable<Result<void>> fetch_body(const store::HubSource& source, const std::string& address,
                                         const fs::path& part, std::uint64_t resume,
                                         std::optional<std::uint64_t> published_size,
                                         const store::DownloadProgress& progress) {
  // More than the published file holds is not the published file: refused as it comes.
  const std::uint64_t most = published_size.value_or(kNoCap);
  std::string url = address;
  std::optional<api::OutgoingCall> call;
  for (long hop = 0;; ++hop) {
    auto r = hub_request(source, "GET", url, most);
    if (resume > 0) r.headers.emplace_back("Range", fmt::format("bytes={}-", resume));
    auto opened = co_await api::open_outgoing(std::move(r));
    if (!opened) {
      if (opened.error().fault == OutgoingFault::too_large && published_size) {
        std::error_code ec;
        fs::remove(part, ec);
        co_return fail(ErrorKind::Corrupt, stopped(resume, *published_size));
      }
      co_return fail(ErrorKind::Unavailable, wrap(address, opened.error().message));
    }
    const auto& head = opened->head();
    const auto* location = head.header("location");
    if (api::is_redirect(head.status) && location) {
      if (hop >= store::kDownloadRedirects)
        co_return fail(
            ErrorKind::Unavailable,
            wrap(address, fmt::format("more than {} redirects", store::kDownloadRedirects)));
      auto next = api::redirected(url, *location);
      if (!next)
        co_return fail(ErrorKind::Unavailable,
                       wrap(address, fmt::format("a redirect to {} leads nowhere", *location)));
      url = std::move(*next);
      continue;
    }
    if (head.status >= 400)
      co_return fail(ErrorKind::Unavailable, wrap(address, status_text(head.status)));
    call = std::move(*opened);
    break;
  }

  const bool ranged = call->head().status == 206;
  if (!ranged) resume = 0;
  std::optional<std::uint64_t> total = published_size;
  if (!total && call->head().length) total = *call->head().length + resume;
  // A range that holds more than the file's rest is not the published file either.
  if (ranged && total && call->head().length && *call->head().length > *total - resume) {
    std::error_code ec;
    fs::remove(part, ec);
    co_return fail(ErrorKind::Corrupt, stopped(resume, *total));
  }
  auto report = [&](std::uint64_t done) {
    if (progress) progress(done, total.has_value(), total.value_or(0));
  };
  std::uint64_t done = resume;
  auto written = co_await call->body_to_file(part, resume == 0,
                                             [&](std::uint64_t got, std::optional<std::uint64_t>) {
                                               done = resume + got;
                                               report(done);
                                             });
  if (!written) {
    const auto& e = written.error();
    if (e.fault == OutgoingFault::file) co_return fail(ErrorKind::Io, e.message);
    if (e.fault == OutgoingFault::too_large && total) {
      std::error_code ec;
      fs::remove(part, ec);
      co_return fail(ErrorKind::Corrupt, stopped(done, *total));
    }
    // A body that ends early: what arrived is kept for the next run.
    if (!total) co_return fail(ErrorKind::Unavailable, wrap(address, e.message));
  }
  if (total && done > *total) {
    std::error_code ec;
    fs::remove(part, ec);
    co_return fail(ErrorKind::Corrupt, stopped(done, *total));
  }
  if (total && done != *total) co_return fail(ErrorKind::Unavailable, stopped(done, *total));
  co_return Result<void>{};
}

template <class T>
Result<T> blocking(asio::awaitable<Result<T>> task) {
  asio::io_context io;
  std::optional<Result<T>> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result<T> value) {
    if (!error) {
      out = std::move(value);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      out = fail(ErrorKind::Failed, e.what());
    }
  });
  io.run();
  if (!out) return fail(ErrorKind::Failed, "the download ended without an outcome");
  return std::move(*out);
}

}  // namespace

Result<store::DownloadResult> download_model_file(const store::HubSource& source,
                                                  std::string_view repo, std::string_view file,
                                                  const fs::path& folder,
                                                  const store::DownloadProgress& progress) {
  const std::string address = store::hub_file_address(source.address, repo, file);
  const auto slash = file.rfind('/');
  const std::string final_name(slash == std::string_view::npos ? file : file.substr(slash + 1));
  if (final_name.empty() || final_name == "." || final_name == "..")
    return fail(ErrorKind::Invalid, fmt::format("{} names no file", file));
  const fs::path final_path = folder / final_name;
  const fs::path part_path = folder / fmt::format("{}.part", final_name);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_os(wrap(folder.string(), ec.message()), ec.value());

  auto published = blocking(ask_head(source, address));
  if (!published) return std::unexpected(published.error());

  const auto present = length_of(final_path);
  const bool already_here = present && (!published->size || *present == *published->size);
  fs::path whole = final_path;
  if (!already_here) {
    std::uint64_t resume = length_of(part_path).value_or(0);
    // A partial file longer than the published file cannot be resumed (the hub would refuse the
    // range): it starts over. One that holds every byte needs no more of the body.
    if (published->size && resume > *published->size) resume = 0;
    const bool body_needed = !(published->size && resume == *published->size && resume > 0);
    if (body_needed) {
      auto fetched =
          blocking(fetch_body(source, address, part_path, resume, published->size, progress));
      if (!fetched) return std::unexpected(fetched.error());
    }
    whole = part_path;
  }

  // The SHA-256 is checked before the file takes its final name, so the final name never holds
  // bytes that differ from what the hub published.
  const auto size = length_of(whole);
  if (!size) return fail(ErrorKind::Io, wrap(whole.string(), "cannot read its length"));
  auto sha = store::file_sha256(whole);
  if (!sha) return std::unexpected(sha.error());
  if (published->sha && *published->sha != *sha) {
    fs::remove(whole, ec);
    return fail(ErrorKind::Corrupt,
                fmt::format("{} does not match its published SHA-256 ({}, not {}); deleted", file,
                            *sha, *published->sha));
  }
  if (whole != final_path) {
    fs::rename(part_path, final_path, ec);
    if (ec) return fail_os(wrap(final_path.string(), ec.message()), ec.value());
  }
  return store::DownloadResult{final_path, *sha, *size, published->sha.has_value()};
}

}  // namespace tavrin::models
