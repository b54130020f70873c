#pragma once
// The maker's service for tests: HTTPS on 127.0.0.1 with a certificate of its own (written as a PEM
// file for the client to trust). It takes every POST as a report, checks its "x-tavrin-signature"
// (Base64 Ed25519 over "ostqwi-bdsvzy-bddpmm-k3\n" and the body) against the cluster's public key
// it was given, records it, and answers 200, 401 for a bad signature, or a status it was told to
// answer for the next requests.
//
// Under "/api/v1/" it is the centre of accounts: the two sign-in paths ("sign-in/code" and
// "sign-in/app/claim", a body {"email"} of a known account) hand out tokens of a settable life,
// "/renew" renews them (401 for a refresh token it does not know or that ran out), "/me" names the
// account, "/relay" names the relay it was given, "sign-out" ends the tokens, and any other path
// echoes the call; a missing, unknown or stale access token gets 401. Every call is recorded; the
// stand-in can be told to go silent (read a call and never answer) or to hang up.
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

// A call to the centre of accounts as the stand-in took it.
struct CentreCallSeen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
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

  // The centre of accounts.
  void add_account(const std::string& email);
  // The life of the tokens handed out from now on, in seconds.
  void set_token_life(std::int64_t access_seconds, std::int64_t refresh_seconds);
  // Tokens for the account as a sign-in answers them: {"access","accessExpires","refresh",
  // "refreshExpires"}.
  std::string issue_tokens(const std::string& email);
  // The access tokens handed out so far count as stale (401) from now on.
  void expire_access_tokens();
  // What "/relay" names; empty: "/relay" answers 404.
  void set_relay(std::string relay);
  // The next `count` calls under "/api/v1/" are read and never answered.
  void go_silent(unsigned count);
  // Every call under "/api/v1/" is answered by closing the connection, until told otherwise.
  void hang_up(bool on);
  std::vector<CentreCallSeen> calls() const;
  // "127.0.0.1:{port}", the host of the centre's setting.
  std::string host() const;

  struct State;  // the server's own

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::standins
