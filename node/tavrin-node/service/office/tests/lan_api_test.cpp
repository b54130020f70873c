// The certificate kept in the data folder, and the API on the local network: its port's reading,
// its opening from the environment and its callers (the local network's ranges only).
#include <gtest/gtest.h>

// stat straight from the system: the key file's mode as the system reports it.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tavrin/common/files.hpp"
#include "tavrin/service/office/certificate.hpp"
#include "tavrin/service/office/listener.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace http = api::http;

// Covers the local network's API from the reading of its port to the refusal of a loopback caller,
// with the certificate files it depends on. office_certificate returns the pair kept in a folder
// when it serves and makes a new one otherwise, so the order of calls on one folder matters. The
// opening test sets two environment variables through a guard that restores them, and uses a
// temporary folder and a port found free just before.
TEST(LanApi, PortReading) {
  // At most one plus sign may stand before the digits, and the number must fit 16 bits: 65535
  // reads, 65536 does not. Leading zeros change nothing, while a blank or a trailing letter spoils
  // the whole text.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
      {"+8443", 8443},         {"8443", 8443},          {"65535", 65535},
      {"-1", std::nullopt},    {"", std::nullopt},      {"+", std::nullopt},
      {"8443x", std::nullopt}, {"70000", std::nullopt}, {"65536", std::nullopt},
      {" 8443", std::nullopt}, {"++1", std::nullopt},   {"000008443", 8443},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(lan_api_port(text), port) << "'" << text << "'";
}

TEST(OfficeCertificate, IsMadeOnceKeptAndReplacedWhenItDoesNotServe) {
  test_support::TempFolder tmp;
  auto made = office_certificate(tmp.path);
  ASSERT_TRUE(made) << made.error().message;
  struct stat key_stat{};
  ASSERT_EQ(::stat((tmp.path / "office.key.der").c_str(), &key_stat), 0);
  // The mask keeps the permission bits alone; st_mode also carries the file type, which would make
  // the comparison fail.
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u) << "the key is its owner's only";
  EXPECT_EQ(*read_text_file(tmp.path / "office.fingerprint", 1024), made->fingerprint)
      << "no line end";
  EXPECT_EQ(made->fingerprint.size(), 64u);
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "office.key.der.part"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "office.crt.der.part"));

  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = made->certificate_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made->certificate_der.size()));
  ASSERT_NE(cert, nullptr);
  // X509_check_host gives 1 for a match, 0 for none and a negative number for an error, so the
  // result is compared with 1 and not taken as true or false.
  for (const char* name : {"tavrin.local", "localhost"})
    EXPECT_EQ(X509_check_host(cert, name, 0, 0, nullptr), 1) << name;
  X509_free(cert);
  EXPECT_TRUE(office_tls_config(made->certificate_der, made->key_der));

  auto again = office_certificate(tmp.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificate_der, made->certificate_der);
  EXPECT_EQ(again->key_der, made->key_der);

  // A pair that does not make a TLS configuration is replaced whole: a certificate that does not
  // read, a missing key, or a key of another pair.
  test_support::TempFolder other;
  // The second pair is good in itself. Writing its key beside the first certificate leaves two
  // readable files whose only trouble is that they do not belong together.
  auto stranger = office_certificate(other.path);
  ASSERT_TRUE(stranger);
  const std::vector<std::pair<std::string, std::function<void()>>> spoil{
      {"certificate that does not read",
       [&] { std::ofstream(tmp.path / "office.crt.der", std::ios::trunc) << "broken"; }},
      {"missing key", [&] { std::filesystem::remove(tmp.path / "office.key.der"); }},
      {"key of another pair",
       [&] { ASSERT_TRUE(write_file_atomic(tmp.path / "office.key.der", stranger->key_der)); }},
  };
  Bytes before = made->certificate_der;
  // The spoilings run one after another on the same folder, each starting from the good pair the
  // previous round left behind.
  for (const auto& [what, act] : spoil) {
    SCOPED_TRACE(what);
    act();
    auto remade = office_certificate(tmp.path);
    ASSERT_TRUE(remade);
    EXPECT_NE(remade->certificate_der, before);
    EXPECT_TRUE(office_tls_config(remade->certificate_der, remade->key_der));
    // All three files must match the returned pair, so no file of the spoiled pair may stay
    // behind.
    EXPECT_EQ(*read_file(tmp.path / "office.crt.der", 1 << 16), remade->certificate_der);
    EXPECT_EQ(*read_file(tmp.path / "office.key.der", 1 << 16), remade->key_der);
    EXPECT_EQ(*read_text_file(tmp.path / "office.fingerprint", 1024), remade->fingerprint);
    // Each new certificate is compared with the one just before it, not with the first.
    before = remade->certificate_der;
  }
}

// The environment of one test, put back as it was when the test ends.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // No value removes the variable, while an empty string sets it to empty; the opening test needs
  // both.
  void set(const std::string& name, std::optional<std::string> value) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Going backwards matters when a name was set more than once. If it was unset, then set to A
    // and then to B, the saved values are none and A; restoring A first and none last ends where
    // the test began.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

TEST(LanApi, OpensOnlyWhenPortAndKeyAreBothSetAndAnswersOnlyTheLocalNetwork) {
  test_support::TempFolder tmp;
  unsigned short port = 0;
  {
    // Port 0 lets the system choose a free port. The block closes the acceptor, so the server can
    // bind that number later.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    port = a.local_endpoint().port();
  }
  test_support::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      ScopedEnv env;
      for (const auto& [port_text, key] :
           std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
               {std::to_string(port), std::nullopt},
               {std::to_string(port), ""},
               {"8443x", "lan-key"},
               {std::nullopt, "lan-key"}}) {
        env.set("TAVRIN_LAN_API_PORT", port_text);
        env.set("TAVRIN_API_KEY", key);
        auto off = open_lan_api_from_environment(executor, tmp.path, api::Router{});
        CO_ASSERT_TRUE(off.has_value());
        // An API that is off is a success holding a null pointer, not an error, hence the two
        // checks.
        EXPECT_EQ(off->get(), nullptr);
      }
      EXPECT_FALSE(std::filesystem::exists(tmp.path / "office.crt.der"))
          << "no certificate is made for an API that is off";
    }
    ScopedEnv env;
    env.set("TAVRIN_LAN_API_PORT", "+" + std::to_string(port));
    env.set("TAVRIN_API_KEY", "lan-key");
    auto server = open_lan_api_from_environment(executor, tmp.path, api::Router{});
    CO_ASSERT_TRUE(server.has_value() && *server);
    auto kept = office_certificate(tmp.path);
    CO_ASSERT_TRUE(kept.has_value());

    // This computer is not the local network: the connection is closed before any TLS is said.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(executor, tls);
    co_await boost::beast::get_lowest_layer(stream).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    // The error is taken as a value because it is the expected outcome; thrown, it would leave the
    // coroutine before the check.
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(hec) << "a loopback caller is not on the local network";
    (*server)->stop();
  });
}

}  // namespace
}  // namespace tavrin::service::office
