#pragma once
// Where the training environment's making downloads from, for tests: HTTPS on 127.0.0.1 with a
// certificate of its own (written as a PEM file for curl and pip to trust). A GET of
// "/files/<name>" answers the file of that name in the "wheels" folder; a GET of "<any
// index>/<project>/" answers a simple index page (PEP 503) linking the wheels of that project, each
// with its SHA-256; any other GET answers the file at that path below the root folder, else 404.
// Every target asked is noted.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::standins {

class PackageSite {
 public:
  // Serves `root`; the certificate goes into `folder`.
  PackageSite(const std::filesystem::path& folder, const std::filesystem::path& root);
  ~PackageSite();
  PackageSite(const PackageSite&) = delete;
  PackageSite& operator=(const PackageSite&) = delete;

  std::string address() const;  // "https://127.0.0.1:{port}"
  const std::filesystem::path& ca_file() const;
  // The targets asked so far, in order.
  std::vector<std::string> asked() const;

  struct State;  // the server's own

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::standins
