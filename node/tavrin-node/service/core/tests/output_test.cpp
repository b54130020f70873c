// The service's output: each text reaches its own stream whole, also when many threads write at
// once, and copies of the handle write to the same streams.
#include "tavrin/service/core/output.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using tavrin::service::core::Output;

TEST(Output, EachTextReachesItsStreamWholeFromManyThreads) {
  std::ostringstream person, errors;
  const Output output(person, errors);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([copy = output, t] {
      for (int i = 0; i < 200; ++i) {
        copy.to_person("person " + std::to_string(t) + " says a whole line\n");
        copy.to_errors("errors " + std::to_string(t) + " says a whole line\n");
      }
    });
  for (auto& w : writers) w.join();
  const std::pair<const std::ostringstream*, std::string> streams[] = {{&person, "person "},
                                                                       {&errors, "errors "}};
  for (const auto& [stream, prefix] : streams) {
    std::istringstream lines(stream->str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      ASSERT_TRUE(line.starts_with(prefix)) << line;
      ASSERT_TRUE(line.ends_with(" says a whole line")) << line;
      ASSERT_EQ(line.size(), std::string("person 0 says a whole line").size()) << line;
    }
    EXPECT_EQ(count, 800);
  }
}
