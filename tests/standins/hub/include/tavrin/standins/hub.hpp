#pragma once
// A model hub for tests: HTTPS on 127.0.0.1 with a certificate of its own (written as a PEM file
// for the client to trust). It answers
//   GET  /api/models/{owner}/{name}            the repository's file listing (JSON), or the
//                                              model's record as it was put, or a chosen status
//   HEAD /{owner}/{name}/resolve/main/{file}   a redirect to the file's storage, with the
//                                              published "x-linked-etag" and "x-linked-size"
//   GET  /{owner}/{name}/resolve/main/{file}   the same redirect
//   GET  /cdn/{owner}/{name}/{file}            the bytes, honouring "Range: bytes=N-" (206, or
//                                              416 past the end)
// and can be told to answer with a chosen status, cut a body short, stall in its middle, ignore
// ranges or send too much.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/encoding.hpp"

namespace tavrin::standins {

struct HubFaults {
  int head_status = 0;  // HEAD of a file answers this status (0: as usual)
  int get_status = 0;   // GET of a file's bytes answers this status (0: as usual)
  std::optional<std::uint64_t>
      cut_after{};                // the bytes' body ends after this many bytes, unannounced
  bool ignore_range = false;      // the whole file with 200 whatever the range
  std::uint64_t extra_bytes = 0;  // a body without a length, this many bytes too long
  std::optional<std::uint64_t> stall_after{};  // the bytes' body stops after this many bytes, the
                                               // connection left open until the client leaves
};

struct HubRequest {
  std::string method;
  std::string target;
  std::string range;  // the Range header, empty when none
  std::string user_agent;
};

class HubStandin {
 public:
  // Starts serving on a free port; the certificate goes into `folder`.
  explicit HubStandin(const std::filesystem::path& folder);
  ~HubStandin();
  HubStandin(const HubStandin&) = delete;
  HubStandin& operator=(const HubStandin&) = delete;

  std::string address() const;  // "https://127.0.0.1:{port}"
  const std::filesystem::path& ca_file() const;

  // Publishes a file with its SHA-256 (as a quoted etag) and its size.
  void put_file(const std::string& repo, const std::string& path, Bytes bytes);
  // What the HEAD answer says of the file: the headers' raw values, or none to leave one out.
  void set_published(const std::string& repo, const std::string& path,
                     std::optional<std::string> etag, std::optional<std::string> size);
  void set_faults(const HubFaults& faults);
  // The model API's record of a model ("tags", "cardData", "gated" ...), a JSON text answered as
  // it is; and a status that the model API answers for it instead (0: the record).
  void put_model_record(const std::string& repo, std::string json);
  void set_model_status(const std::string& repo, int status);
  std::vector<HubRequest> requests() const;
  void clear_requests();

  struct State;  // the server's own

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::standins
