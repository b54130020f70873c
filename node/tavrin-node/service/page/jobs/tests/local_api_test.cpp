// The address a worker calls the node back on, from the Host its start came with.
#include <gtest/gtest.h>

#include "tavrin/service/page/jobs/local_api.hpp"

namespace tavrin::service::page::jobs {
namespace {

TEST(LocalApi, OnlyALoopbackHostWithAPortIsAnAddress) {
  struct Case {
    const char* host;
    const char* url;  // none: nullptr
  };
  const Case cases[] = {
      {"127.0.0.1:7600", "http://127.0.0.1:7600"},
      {"localhost:1", "http://localhost:1"},
      {"[::1]:65535", "http://[::1]:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.2:80", nullptr},
      {"example.com:80", nullptr},
      {"localhost:80 ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto url = local_api_url(c.host);
    if (c.url)
      EXPECT_EQ(url, c.url);
    else
      EXPECT_FALSE(url);
  }
}

}  // namespace
}  // namespace tavrin::service::page::jobs
