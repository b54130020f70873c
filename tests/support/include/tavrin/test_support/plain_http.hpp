#pragma once
// One plain HTTP/1.1 request to a server on this machine, answered whole: what the stand-ins of
// programs that call a node's local routes (the key app, the maker's service) send.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::test_support {

struct HttpReply {
  unsigned status = 0;  // 0: no answer (the text is in `body`)
  std::string content_type;
  std::string body;
};

// `address` is "127.0.0.1:port"; the Host header names it. "Connection: close" is sent, and a
// chunked answer is read to its end.
HttpReply http_call(const std::string& address, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    std::string_view body = {});

}  // namespace tavrin::test_support
