#pragma once
// The maker's update channel as the desktop app reaches it: an HTTPS site on loopback whose
// certificate the client trusts through a CA file, answering each GET with what the test gives.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::test_support {
class TlsLoopbackServer;
}

namespace tavrin::standins {

class ChannelSite {
 public:
  struct Answer {
    std::string content_type;
    std::string body;
  };
  // `answer` gets each request's target; it runs on the site's thread.
  ChannelSite(const std::filesystem::path& ca_file, std::function<Answer(std::string)> answer);
  ~ChannelSite();
  ChannelSite(const ChannelSite&) = delete;
  ChannelSite& operator=(const ChannelSite&) = delete;

  unsigned short port() const;
  const std::filesystem::path& ca_file() const;

 private:
  std::unique_ptr<test_support::TlsLoopbackServer> server_;
};

}  // namespace tavrin::standins
