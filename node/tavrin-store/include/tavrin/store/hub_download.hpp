#pragma once
// One file of a model hub's repository downloaded into a folder: the hub publishes the file's
// SHA-256 and size in the headers of its HEAD answer; the bytes arrive in a ".part" file that a
// later run resumes with a byte range; the file takes its final name only once it is whole and
// matches. Every operation blocks; the service runs them on its pool of blocking threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::store {

inline constexpr std::string_view kDownloadUserAgent = "tavrin-node/0.1.0";
inline constexpr long kDownloadRedirects = 10;
inline constexpr std::size_t kSha256ReadSize = 8u << 20;
inline constexpr std::string_view kPublicHub = "https://huggingface.co";

// How long a hub may send nothing before its answer is given up: the download then ends as a
// cut body does ("the download stopped at ... run it again to resume") and keeps what came.
inline constexpr std::chrono::seconds kDownloadStall{60};

// Where hub files come from: the base address (scheme, host, optional port) and the certificates
// that its answers are trusted by (empty: the system's authorities).
struct HubSource {
  std::string address;
  std::filesystem::path ca_file;
  std::chrono::seconds stall = kDownloadStall;
};

struct DownloadResult {
  std::filesystem::path path;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  bool published = false;  // the hub published a SHA-256, which matched
};

// Bytes done, whether the total is known, the total.
using DownloadProgress = std::function<void(std::uint64_t, bool, std::uint64_t)>;

// An answer's status and headers; header names in lower case, the last value of a name kept.
struct HttpAnswer {
  long status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> content_length;
  std::string status_text() const;  // "404 Not Found"
  const std::string* header(std::string_view lower_name) const;
};

// How a GET ended: whole, or cut off after its answer began (the bytes so far were delivered).
struct GetEnd {
  bool cut = false;
  std::string cut_error;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  [[nodiscard]] Result<HttpAnswer> head(const std::string& url);
  // A GET whose answer with a client or server error status is refused with "{url}: {status}";
  // on_answer is called once with the final answer's head before any of its body, on_chunk with
  // every chunk of the body. An error of either ends the transfer with that error.
  [[nodiscard]] Result<GetEnd> get(
      const std::string& url, const std::optional<std::string>& range,
      const std::function<Result<void>(const HttpAnswer&)>& on_answer,
      const std::function<Result<void>(std::span<const std::uint8_t>)>& on_chunk);

 private:
  friend Result<HttpClient> download_client(bool, const std::filesystem::path&,
                                            std::chrono::seconds);
  struct State;
  explicit HttpClient(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The client of downloads: follows no redirect, or up to kDownloadRedirects; a transfer that
// receives nothing for `stall` ends as timed out.
[[nodiscard]] Result<HttpClient> download_client(bool follow_redirects,
                                                 const std::filesystem::path& ca_file = {},
                                                 std::chrono::seconds stall = kDownloadStall);

// "x-linked-etag" as a SHA-256 in lower case, when it holds one.
std::optional<std::string> parse_linked_etag(std::string_view value);
// "x-linked-size" as a number of bytes, when it is one.
std::optional<std::uint64_t> parse_linked_size(std::string_view value);
// "{source}/{repo}/resolve/main/{file}", trailing "/" of the source dropped.
std::string hub_file_address(std::string_view source, std::string_view repo, std::string_view file);

// A file's SHA-256 in lower-case hexadecimal, read kSha256ReadSize bytes at a time.
[[nodiscard]] Result<std::string> file_sha256(const std::filesystem::path& path);

[[nodiscard]] Result<DownloadResult> download_model_file(const HubSource& source,
                                                         std::string_view repo,
                                                         std::string_view file,
                                                         const std::filesystem::path& folder,
                                                         const DownloadProgress& progress);

}  // namespace tavrin::store
