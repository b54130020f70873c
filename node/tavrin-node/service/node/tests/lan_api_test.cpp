// The API on the local network: its port's reading, the certificate kept in the data folder, and
// its routes (the certificate for the local network, everything else behind the key).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tavrin/common/files.hpp"
#include "tavrin/service/node/lan_api.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::node {
namespace {

namespace asio = boost::asio;
namespace http = api::http;

// Exercises the local network's API from its settings up to a real TLS exchange. The port reader,
// the certificate store and the router are first checked on their own, the router by calling its
// handlers without a socket. The last test then starts the server from environment variables and
// connects to it with a client that trusts the certificate left in the data folder. Tests that
// need a folder make a temporary one of their own, and environment changes are undone when their
// scope ends.
TEST(LanApi, PortReading) {
  // One plus sign and leading zeros are accepted, so "000008443" reads as 8443, while a second
  // sign, a space or a trailing letter gives none. 65535 and 65536 stand on either side of the
  // largest port.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
      {"+8443", 8443}, {"8443", 8443}, {"65535", 65535}, {"-1", std::nullopt},   {"", std::nullopt},
      {"+", std::nullopt}, {"8443x", std::nullopt}, {"70000", std::nullopt}, {"65536", std::nullopt},
      {" 8443", std::nullopt}, {"++1", std::nullopt}, {"000008443", 8443},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(lan_api_port(text), port) << "'" << text << "'";
}

// Runs the same call three times on one folder: the first makes the files, the second must return
// the same bytes, and the third meets a damaged certificate.
TEST(LanApi, CertificateIsMadeOnceAndKept) {
  test_support::TempFolder tmp;
  auto made = office_certificate(tmp.path);
  ASSERT_TRUE(made) << made.error().message;
  struct stat key_stat {};
  ASSERT_EQ(::stat((tmp.path / "office.key.der").c_str(), &key_stat), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions
  // alone.
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u) << "the key is its owner's only";
  // The line break belongs to the file only; the returned fingerprint is the bare 64 characters.
  EXPECT_EQ(*read_text_file(tmp.path / "office.fingerprint", 1024), made->fingerprint + "\n");
  EXPECT_EQ(made->fingerprint.size(), 64u);

  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and not the
  // vector's own.
  const unsigned char* p = made->certificate_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made->certificate_der.size()));
  ASSERT_NE(cert, nullptr);
  // X509_check_host answers 1 for a match, 0 for none and a negative number for an error, so a
  // plain truth test would take an error for a match.
  for (const char* name : {"tavrin.local", "localhost"}) EXPECT_EQ(X509_check_host(cert, name, 0, 0, nullptr), 1) << name;
  X509_free(cert);
  EXPECT_TRUE(office_tls_context(*made));

  auto again = office_certificate(tmp.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificate_der, made->certificate_der);
  EXPECT_EQ(again->key_der, made->key_der);

  // A certificate that does not read (or belongs to another key) is made anew, whole.
  std::ofstream(tmp.path / "office.crt.der", std::ios::trunc) << "broken";
  auto remade = office_certificate(tmp.path);
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->certificate_der, made->certificate_der);
  // Comparing with the file as well shows that the new certificate was stored and not only
  // returned.
  EXPECT_EQ(*read_file(tmp.path / "office.crt.der", 1 << 16), remade->certificate_der);
}

// Plays one request through the router without a network: the peer address is simply written into
// the request, which lets a case come from any address. The peer's port is the same for all cases.
api::Response call(const api::Router& router, http::verb method, const std::string& target, const std::string& peer,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  api::Request request;
  request.message.method(method);
  request.message.target(target);
  for (const auto& [name, value] : headers) request.message.insert(name, value);
  request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
  auto match = router.match(method, target);
  // The handler and request are parameters and not captures, so the coroutine's frame owns them.
  // Captures would live in the lambda object, and the coroutine would only refer to it.
  return test_support::run_to_value<api::Response>(
      [](api::Handler handler, api::Request r) -> asio::awaitable<api::Response> {
        auto answer = handler(std::move(r));
        co_return co_await std::move(answer);
      }(match.handler, std::move(request)));
}

// Shows the order of the checks through their statuses: a caller off the local network gets 403
// even with the right key, then a missing or wrong key gets 401, and only after that can an
// unknown path give 404.
TEST(LanApi, CertificateForTheLocalNetworkAndEverythingElseBehindTheKey) {
  api::Router models;
  models.route(http::verb::get, "/v1/models", [](api::Request) -> asio::awaitable<api::Response> {
    co_return api::Response::text(200, "application/json", R"({"data":[]})");
  });
  const api::Router router = lan_api_router(std::move(models), "lan-key", "PEM TEXT");
  const std::string key_refusal = R"({"error":{"message":"this API wants its key","type":"authentication_error"}})";

  struct Case {
    std::string what;
    http::verb method;
    std::string target;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // The wrong key "lan-kez" has the right length and differs in its last letter alone, so a
  // comparison of length or prefix would let it through. Without the key, "/nothing" gets the same
  // answer as "/v1/models".
  const std::vector<Case> cases{
      {"certificate without the key", http::verb::get, "/certificate.pem", "192.168.1.20", {}, 200, "PEM TEXT"},
      {"certificate's head", http::verb::head, "/certificate.pem", "10.1.2.3", {}, 200, ""},
      {"model route without the key", http::verb::get, "/v1/models", "192.168.1.20", {}, 401, key_refusal},
      {"model route with a wrong key", http::verb::get, "/v1/models", "192.168.1.20",
       {{"Authorization", "Bearer lan-kez"}}, 401, key_refusal},
      {"model route with the key", http::verb::get, "/v1/models", "172.16.0.9", {{"Authorization", "Bearer lan-key"}},
       200, R"({"data":[]})"},
      {"key as x-api-key, link-local IPv6", http::verb::get, "/v1/models", "fe80::1", {{"x-api-key", "lan-key"}}, 200,
       R"({"data":[]})"},
      {"unknown path without the key", http::verb::get, "/nothing", "192.168.1.20", {}, 401, key_refusal},
      {"unknown path with the key", http::verb::get, "/nothing", "192.168.1.20", {{"x-api-key", "lan-key"}}, 404, ""},
      {"caller off the local network", http::verb::get, "/certificate.pem", "8.8.8.8", {}, 403, ""},
      {"loopback is not the local network", http::verb::get, "/v1/models", "127.0.0.1",
       {{"x-api-key", "lan-key"}}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const api::Response r = call(router, c.method, c.target, c.peer, c.headers);
    EXPECT_EQ(r.status, c.status);
    // For a 403 only the status is fixed here; the empty body in those rows is a filler and is not
    // compared.
    if (c.status != 403) {
      EXPECT_EQ(r.body, c.body);
    }
    // The HEAD row comes through here too, so it must carry the content type although its body is
    // empty.
    if (c.status == 200 && c.target == "/certificate.pem") {
      EXPECT_EQ(r.header("content-type"), "application/x-pem-file");
    }
  }
}

// The environment of one test, put back as it was when the test ends.
struct ScopedEnv {
  // One entry for each call of set, in order, so a variable set twice appears twice.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, std::optional<std::string> value) {
    // The old value is copied into a string before the variable changes, because setenv may
    // invalidate the pointer that getenv returned.
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Restored newest first. If a variable held X and was set to A and then to B, the list holds X
    // and A; going backwards puts A and then X, while going forwards would leave A behind.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      // A variable that did not exist is removed again, which is not the same as leaving it empty.
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

TEST(LanApi, StartsOnlyWhenPortAndKeyAreBothSetAndSpeaksTlsWithTheKeptCertificate) {
  test_support::TempFolder tmp;
  unsigned short port = 0;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of this
    // block, so that the server can bind the same number later.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    port = a.local_endpoint().port();
  }
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      // This scope restores the environment before the second half sets its own values.
      ScopedEnv env;
      // Four ways to be off: no key, an empty key, a port that does not read, and no port.
      for (const auto& [port_text, key] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
               {std::to_string(port), std::nullopt}, {std::to_string(port), ""}, {"8443x", "lan-key"},
               {std::nullopt, "lan-key"}}) {
        env.set("TAVRIN_LAN_API_PORT", port_text);
        env.set("TAVRIN_API_KEY", key);
        auto off = start_lan_api(executor, tmp.path, api::Router{});
        // Being off is a success that holds a null server, not an error, so both layers are
        // checked.
        CO_ASSERT_TRUE(off.has_value());
        EXPECT_EQ(off->get(), nullptr);
      }
      EXPECT_FALSE(std::filesystem::exists(tmp.path / "office.crt.der")) << "no certificate is made for an API that is off";
    }
    ScopedEnv env;
    env.set("TAVRIN_LAN_API_PORT", "+" + std::to_string(port));
    env.set("TAVRIN_API_KEY", "lan-key");
    auto server = start_lan_api(executor, tmp.path, api::Router{});
    CO_ASSERT_TRUE(server.has_value() && *server);
    // Called after the start, so it reads back the pair the server made and the client below
    // trusts that very certificate.
    auto kept = office_certificate(tmp.path);
    CO_ASSERT_TRUE(kept.has_value());

    // A client that trusts only the kept certificate, for the name "localhost".
    asio::ssl::context tls(asio::ssl::context::tls_client);
    const std::string pem = office_certificate_pem(*kept);
    tls.add_certificate_authority(asio::buffer(pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(executor, tls);
    stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    co_await boost::beast::get_lowest_layer(stream).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // The 11 is Beast's way of writing HTTP/1.1.
    http::request<http::empty_body> ask(http::verb::get, "/certificate.pem", 11);
    ask.set(http::field::host, "localhost");
    co_await http::async_write(stream, ask, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    co_await http::async_read(stream, buffer, answer, asio::use_awaitable);
    // This computer is not the local network: the answer comes, over TLS, and refuses.
    EXPECT_EQ(answer.result_int(), 403u);
    (*server)->stop();
  });
}

}  // namespace
}  // namespace tavrin::service::node
