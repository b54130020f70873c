#pragma once
// The maker's service for tests: HTTPS on 127.0.0.1 with a certificate of its own (written as a PEM
// file for the client to trust). It takes every POST as a report, checks its "x-tavrin-signature"
// (Base64 Ed25519 over "ostqwi-bdsvzy-bddpmm-k3\n" and the body) against the cluster's public key
// it was given, records it, and answers 200, 401 for a bad signature, or a status it was told to
// answer for the next requests.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::standins {

struct CentreReport {
  std::string target;
  std::string content_type;
  std::string user_agent;
  std::string signature;
  std::string body;
  bool signed_by_cluster = false;
  unsigned answered = 0;
};

class CentreStandin {
 public:
  // Starts serving on a free port; the certificate goes into `folder`.
  CentreStandin(const std::filesystem::path& folder,
                const std::array<std::uint8_t, 32>& cluster_public_key);
  ~CentreStandin();
  CentreStandin(const CentreStandin&) = delete;
  CentreStandin& operator=(const CentreStandin&) = delete;

  std::string address() const;  // "https://127.0.0.1:{port}"
  const std::filesystem::path& ca_file() const;

  // The next `count` requests are answered with `status` whatever they hold.
  void answer_next(unsigned status, unsigned count);
  std::vector<CentreReport> reports() const;

  struct State;  // the server's own

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::standins
