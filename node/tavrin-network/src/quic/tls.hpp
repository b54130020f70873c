#pragma once
// TLS of the endpoint on GnuTLS: a self-signed certificate over the node key, and the check of
// the peer's certificate in the handshake (the key in it is the peer's node id).
#include <gnutls/gnutls.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/network/identity.hpp"

namespace tavrin::network::detail {

struct ConnState;

class Credentials {
 public:
  // The certificate counts from a day before `now` (a peer's clock may lag) for 20 years.
  static Result<Credentials> make(const NodeKey& key, std::time_t now);
  gnutls_certificate_credentials_t get() const { return cred_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t c) const {
      gnutls_certificate_free_credentials(c);
    }
  };
  std::unique_ptr<gnutls_certificate_credentials_st, Free> cred_;
};

// Makes the connection's TLS session (TLS 1.3 only), with our certificate, the protocol: the
// client offers its one, the server takes the first of the client's that the endpoint serves,
// and, on the server, the peer's certificate required.
Result<void> setup_tls(ConnState& c, gnutls_certificate_credentials_t cred);

}  // namespace tavrin::network::detail
