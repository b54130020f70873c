// The page's work on its runner as the routes await it: what the work gives, what it throws.
#include "tavrin/service/page/jobs/page_route.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace tavrin::service::page::jobs {
namespace {

namespace asio = boost::asio;

// The awaited value of `make(runner)`, run on a pool of its own.
template <class T, class Make>
T awaited(Make make) {
  asio::thread_pool pool(1);
  asio::io_context io;
  const api::BlockingRunner runner(pool.get_executor());
  auto got = asio::co_spawn(io, make(runner), asio::use_future);
  io.run();
  pool.join();
  return got.get();
}

TEST(PageRunner, TheWorksResultOrWhatItThrew) {
  struct Case {
    const char* name;
    std::function<Result<int>()> work;
    std::optional<int> given;  // none: the work failed
    std::string error;
  };
  const Case cases[] = {
      {"gives", []() -> Result<int> { return 7; }, 7, ""},
      {"fails", []() -> Result<int> { return fail("no such set"); }, std::nullopt, "no such set"},
      {"throws", []() -> Result<int> { throw std::runtime_error("disk gone"); }, std::nullopt,
       "disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = awaited<Result<int>>(
        [&](const api::BlockingRunner& r) { return result_on<int>(r, c.work, "not made"); });
    ASSERT_EQ(result.has_value(), c.given.has_value());
    if (c.given)
      EXPECT_EQ(*result, *c.given);
    else
      EXPECT_EQ(result.error().message, c.error);
    // Without the failure's text: none for what threw, the work's own result otherwise.
    const auto given = awaited<std::optional<Result<int>>>(
        [&](const api::BlockingRunner& r) { return value_on<Result<int>>(r, c.work); });
    EXPECT_EQ(given.has_value(), std::string(c.name) != "throws");
  }
}

}  // namespace
}  // namespace tavrin::service::page::jobs
