#pragma once
// A small HTTP server on loopback for client tests: on its own thread it reads each request whole
// and writes back whatever bytes the test's handler gives for it, then closes the connection, so
// the test decides every byte of the answer (broken heads and chunked bodies included).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::test_support {

class CannedHttpServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // The raw bytes of the answer to one request.
  using Handler = std::function<std::string(const Request&)>;

  explicit CannedHttpServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(
            io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // Always the same bytes.
  explicit CannedHttpServer(std::string answer)
      : CannedHttpServer([answer = std::move(answer)](const Request&) { return answer; }) {}

  ~CannedHttpServer() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // "127.0.0.1:<port>".
  std::string address_text() const { return "127.0.0.1:" + std::to_string(port()); }

  // The requests read so far, in order.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      Request request;
      boost::beast::http::read(socket, buffer, request, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      std::string answer = handler_(request);
      // A client that stops reading early resets the connection; that is its right.
      boost::asio::write(socket, boost::asio::buffer(answer), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A plain answer with a Content-Length.
inline std::string http_answer(unsigned status, std::string_view content_type,
                               std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + std::string(content_type) +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" +
         std::string(body);
}

}  // namespace tavrin::test_support
