#include "tavrin/store/hub_download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::store {
namespace fs = std::filesystem;
using platform::File;
using platform::FileAccess;
using platform::FileCreation;

namespace {

std::string dl_wrap(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}

bool dl_visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string_view dl_strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string_view dl_trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

std::string dl_lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void dl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

std::string HttpAnswer::status_text() const {
  std::string reason_text = reason;
  if (reason_text.empty()) {
    auto r = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    reason_text = std::string(r.data(), r.size());
  }
  return reason_text.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason_text);
}

const std::string* HttpAnswer::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

struct HttpClient::State {
  CURL* curl = nullptr;
  bool follow = false;
  fs::path ca_file;
  std::chrono::seconds stall = kDownloadStall;
  ~State() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<State> s) : s_(std::move(s)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> download_client(bool follow_redirects, const fs::path& ca_file,
                                   std::chrono::seconds stall) {
  dl_global_init();
  auto s = std::make_unique<HttpClient::State>();
  s->curl = curl_easy_init();
  if (!s->curl) return fail("the HTTP client could not be made");
  s->follow = follow_redirects;
  s->ca_file = ca_file;
  s->stall = stall;
  return HttpClient(std::move(s));
}

namespace {

// What one transfer gathers from libcurl's callbacks.
struct DlTransfer {
  bool follow = false;
  bool want_answer_check = false;  // GET: refuse error statuses, report the answer
  HttpAnswer current;
  bool answered = false;
  std::optional<Error> failure;
  std::function<Result<void>(const HttpAnswer&)> on_answer;
  std::function<Result<void>(std::span<const std::uint8_t>)> on_chunk;
  std::string url;
};

bool is_followed_redirect(const DlTransfer& t) {
  const long s = t.current.status;
  return t.follow && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
         t.current.header("location");
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<DlTransfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.current = HttpAnswer{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      auto code = dl_trim(rest.substr(0, sp2));
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t.current.status = status;
      if (sp2 != std::string_view::npos)
        t.current.reason = std::string(dl_trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (dl_trim(line).empty()) {
    // The end of one answer's head.
    if (!t.want_answer_check || t.current.status < 200 || is_followed_redirect(t)) return len;
    if (const auto* cl = t.current.header("content-length")) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && p == cl->data() + cl->size()) t.current.content_length = v;
    }
    if (t.current.status >= 400) {
      t.failure = Error{ErrorKind::Unavailable, dl_wrap(t.url, t.current.status_text())};
      return 0;
    }
    t.answered = true;
    if (t.on_answer) {
      if (auto r = t.on_answer(t.current); !r) {
        t.failure = r.error();
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.current.headers[dl_lower(dl_trim(line.substr(0, colon)))] =
        std::string(dl_trim(line.substr(colon + 1)));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<DlTransfer*>(user);
  const std::size_t len = size * n;
  if (!t.on_chunk) return len;
  if (auto r = t.on_chunk({reinterpret_cast<const std::uint8_t*>(data), len}); !r) {
    t.failure = r.error();
    return 0;
  }
  return len;
}

// How one request is made: whether redirects are followed, the certificates trusted, the stall
// time.
struct DlOptions {
  bool follow = false;
  const fs::path* ca_file = nullptr;
  std::chrono::seconds stall = kDownloadStall;
};

CURLcode dl_perform(CURL* curl, const std::string& url, const DlOptions& client, DlTransfer& t,
                    char* errbuf, curl_slist* headers, bool head_only) {
  static const std::string agent(kDownloadUserAgent);
  curl_easy_reset(curl);
  if (head_only) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, client.follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kDownloadRedirects);
  if (client.ca_file && !client.ca_file->empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, client.ca_file->c_str());
  // A hub that stops sending, with its connection still open, must not hold the download for
  // ever: less than one byte a second for the stall time ends the transfer as timed out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, client.stall.count())));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  errbuf[0] = '\0';
  return curl_easy_perform(curl);
}

std::string curl_error(const std::string& url, CURLcode code, const char* errbuf) {
  return dl_wrap(url,
                 errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
}

}  // namespace

Result<HttpAnswer> HttpClient::head(const std::string& url) {
  DlTransfer t;
  t.url = url;
  t.follow = s_->follow;
  char errbuf[CURL_ERROR_SIZE];
  const CURLcode code =
      dl_perform(s_->curl, url, {s_->follow, &s_->ca_file, s_->stall}, t, errbuf, nullptr, true);
  if (code != CURLE_OK) return fail(ErrorKind::Unavailable, curl_error(url, code, errbuf));
  long status = 0;
  curl_easy_getinfo(s_->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.current.status == 0) t.current.status = status;
  return t.current;
}

Result<GetEnd> HttpClient::get(
    const std::string& url, const std::optional<std::string>& range,
    const std::function<Result<void>(const HttpAnswer&)>& on_answer,
    const std::function<Result<void>(std::span<const std::uint8_t>)>& on_chunk) {
  DlTransfer t;
  t.url = url;
  t.follow = s_->follow;
  t.want_answer_check = true;
  t.on_answer = on_answer;
  t.on_chunk = on_chunk;
  curl_slist* headers = nullptr;
  if (range) headers = curl_slist_append(headers, fmt::format("Range: {}", *range).c_str());
  char errbuf[CURL_ERROR_SIZE];
  const CURLcode code =
      dl_perform(s_->curl, url, {s_->follow, &s_->ca_file, s_->stall}, t, errbuf, headers, false);
  curl_easy_setopt(s_->curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (t.failure) return std::unexpected(*t.failure);
  if (code == CURLE_OK) {
    if (!t.answered) return fail(ErrorKind::Unavailable, dl_wrap(url, "the server gave no answer"));
    return GetEnd{};
  }
  // A body that ends early: what arrived was delivered; the caller decides what it is worth.
  if (t.answered &&
      (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
       code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SSL_CONNECT_ERROR))
    return GetEnd{true, curl_error(url, code, errbuf)};
  return fail(ErrorKind::Unavailable, curl_error(url, code, errbuf));
}

std::optional<std::string> parse_linked_etag(std::string_view value) {
  if (!dl_visible_ascii(value)) return std::nullopt;
  std::string_view v = dl_strip_quotes(value);
  if (v.starts_with("W/")) v.remove_prefix(2);
  v = dl_strip_quotes(v);
  std::string out = dl_lower(v);
  if (out.size() != 64 || !std::all_of(out.begin(), out.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_linked_size(std::string_view value) {
  if (!dl_visible_ascii(value)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return v;
}

std::string hub_file_address(std::string_view source, std::string_view repo,
                             std::string_view file) {
  while (source.ends_with('/')) source.remove_suffix(1);
  return fmt::format("{}/{}/resolve/main/{}", source, repo, file);
}

Result<std::string> file_sha256(const fs::path& path) {
  dl_global_init();
  auto f = File::open(path, FileAccess::Read, FileCreation::OpenExisting);
  if (!f) return fail(f.error().kind, dl_wrap(path.string(), f.error().message));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> buffer(kSha256ReadSize);
  for (;;) {
    auto n = f->read_full(buffer);
    if (!n) return fail(n.error().kind, dl_wrap(path.string(), n.error().message));
    if (*n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), *n);
    if (*n < buffer.size()) break;
  }
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return to_hex(digest);
}

namespace {

std::optional<std::uint64_t> dl_length(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

std::string dl_stopped(std::uint64_t done, std::uint64_t total) {
  return fmt::format("the download stopped at {} of {} bytes; run it again to resume", done, total);
}

std::string dl_mismatch(std::string_view file, std::string_view computed,
                        std::string_view published) {
  return fmt::format("{} does not match its published SHA-256 ({}, not {}); deleted", file,
                     computed, published);
}

}  // namespace

Result<DownloadResult> download_model_file(const HubSource& source, std::string_view repo,
                                           std::string_view file, const fs::path& folder,
                                           const DownloadProgress& progress) {
  const std::string address = hub_file_address(source.address, repo, file);
  const auto slash = file.rfind('/');
  const std::string final_name(slash == std::string_view::npos ? file : file.substr(slash + 1));
  if (final_name.empty() || final_name == "." || final_name == "..")
    return fail(ErrorKind::Invalid, fmt::format("{} names no file", file));
  const fs::path final_path = folder / final_name;
  const fs::path part_path = folder / fmt::format("{}.part", final_name);
  auto report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    if (progress) progress(done, total.has_value(), total.value_or(0));
  };

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_os(dl_wrap(folder.string(), ec.message()), ec.value());

  // The hub's own headers: no redirect is followed, so a hub that sends its files from elsewhere
  // still shows what it published.
  std::optional<std::string> published_sha;
  std::optional<std::uint64_t> published_size;
  {
    auto client = download_client(false, source.ca_file, source.stall);
    if (!client) return std::unexpected(client.error());
    auto head = client->head(address);
    if (!head) return std::unexpected(head.error());
    if (head->status >= 400 && head->status <= 499)
      return fail(ErrorKind::NotFound, dl_wrap(address, head->status_text()));
    if (const auto* v = head->header("x-linked-etag")) published_sha = parse_linked_etag(*v);
    if (const auto* v = head->header("x-linked-size")) published_size = parse_linked_size(*v);
    // A hub that answers with the file itself, not a redirect to its storage, publishes the same
    // in the answer's own headers: a large file's etag is its SHA-256 (a small one's is its git
    // id, no SHA-256), and the length is the file's unless the answer is encoded.
    if (head->status == 200) {
      if (const auto* v = head->header("etag"); v && !published_sha)
        published_sha = parse_linked_etag(*v);
      if (const auto* v = head->header("content-length");
          v && !published_size && !head->header("content-encoding"))
        published_size = parse_linked_size(*v);
    }
  }

  const auto present = dl_length(final_path);
  const bool already_here = present && (!published_size || *present == *published_size);
  fs::path whole = final_path;
  if (!already_here) {
    std::uint64_t resume = dl_length(part_path).value_or(0);
    // A partial file longer than the published file cannot be resumed (the hub would refuse the
    // range): it starts over. One that holds every byte needs no more of the body.
    if (published_size && resume > *published_size) resume = 0;
    const bool body_needed = !(published_size && resume == *published_size && resume > 0);
    if (body_needed) {
      auto client = download_client(true, source.ca_file, source.stall);
      if (!client) return std::unexpected(client.error());
      File out;
      std::uint64_t done = 0;
      std::optional<std::uint64_t> total;
      bool too_long = false;
      auto on_answer = [&](const HttpAnswer& answer) -> Result<void> {
        if (answer.status != 206) resume = 0;
        total = published_size;
        if (!total && answer.content_length) total = *answer.content_length + resume;
        auto f =
            File::open(part_path, FileAccess::Write,
                       resume > 0 ? FileCreation::CreateIfMissing : FileCreation::Truncate, 0644);
        if (!f) return fail(f.error().kind, dl_wrap(part_path.string(), f.error().message));
        if (resume > 0) {
          if (auto r = f->set_length(resume); !r)
            return fail(r.error().kind, dl_wrap(part_path.string(), r.error().message));
          if (auto r = f->seek(resume); !r)
            return fail(r.error().kind, dl_wrap(part_path.string(), r.error().message));
        }
        out = std::move(*f);
        done = resume;
        report(done, total);
        return {};
      };
      auto on_chunk = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
        if (total && done + bytes.size() > *total) {
          // More than the file holds: what came is not the published file.
          done += bytes.size();
          too_long = true;
          return fail(dl_stopped(done, *total));
        }
        if (auto w = out.write_all(bytes); !w)
          return fail(w.error().kind, dl_wrap(part_path.string(), w.error().message));
        done += bytes.size();
        report(done, total);
        return {};
      };
      std::optional<std::string> range;
      if (resume > 0) range = fmt::format("bytes={}-", resume);
      auto end = client->get(address, range, on_answer, on_chunk);
      if (too_long) {
        out.close();
        fs::remove(part_path, ec);
        return fail(ErrorKind::Corrupt, dl_stopped(done, *total));
      }
      if (!end) return std::unexpected(end.error());
      if (end->cut && !total) return fail(ErrorKind::Unavailable, end->cut_error);
      if (auto s = out.sync(); !s)
        return fail(s.error().kind, dl_wrap(part_path.string(), s.error().message));
      out.close();
      if (total && done != *total) return fail(ErrorKind::Unavailable, dl_stopped(done, *total));
    }
    whole = part_path;
  }

  // The SHA-256 is checked before the file takes its final name, so the final name never holds
  // bytes that differ from what the hub published.
  const auto size = dl_length(whole);
  if (!size) return fail(ErrorKind::Io, dl_wrap(whole.string(), "cannot read its length"));
  auto sha = file_sha256(whole);
  if (!sha) return std::unexpected(sha.error());
  if (published_sha && *published_sha != *sha) {
    fs::remove(whole, ec);
    return fail(ErrorKind::Corrupt, dl_mismatch(file, *sha, *published_sha));
  }
  if (whole != final_path) {
    fs::rename(part_path, final_path, ec);
    if (ec) return fail_os(dl_wrap(final_path.string(), ec.message()), ec.value());
  }
  return DownloadResult{final_path, *sha, *size, published_sha.has_value()};
}

}  // namespace tavrin::store
