// The maker's update channel on TLS loopback.
#include "tavrin/standins/channel_site.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tavrin/test_support/tls_server.hpp"

namespace tavrin::standins {

namespace http = boost::beast::http;

// The handler is moved into the coroutine lambda that the server keeps, so it lives as long as the
// site. Each run reads one request, writes one answer and ends.
ChannelSite::ChannelSite(const std::filesystem::path& ca_file,
                         std::function<Answer(std::string)> answer)
    : server_(std::make_unique<test_support::TlsLoopbackServer>(
          ca_file,
          [answer = std::move(answer)](
              test_support::TlsLoopbackServer::Stream stream) -> boost::asio::awaitable<void> {
            boost::beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            co_await http::async_read(stream, buffer, request, boost::asio::use_awaitable);
            // The target is a view into the request, so the handler gets a string of its own.
            Answer a = answer(std::string(request.target()));
            http::response<http::string_body> response{http::status::ok, 11};
            response.set(http::field::content_type, a.content_type);
            response.body() = std::move(a.body);
            // Derives Content-Length from the body, so it must follow the line that fills it.
            response.prepare_payload();
            co_await http::async_write(stream, response, boost::asio::use_awaitable);
          })) {}

// Defaulted here because the header only declares TlsLoopbackServer, and unique_ptr needs the
// whole type to delete it.
ChannelSite::~ChannelSite() = default;

unsigned short ChannelSite::port() const { return server_->port(); }
const std::filesystem::path& ChannelSite::ca_file() const { return server_->ca_file(); }

}  // namespace tavrin::standins
