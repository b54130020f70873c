// The node's models port: a device without a model store refuses the list and a pull as an
// internal failure, and its metrics page is still served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "service_fixture.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
namespace asio = boost::asio;

namespace {

// Reads the stream to its end: the steps' done bytes (0 for Added) and the error item, if any.
network::Task<std::pair<std::vector<std::uint64_t>, std::optional<Refusal>>> drain_pull(
    PullStream stream) {
  std::vector<std::uint64_t> done;
  std::optional<Refusal> error;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      error = item->error();
      continue;
    }
    done.push_back((*item)->progress() ? (*item)->progress()->done_bytes : 0);
  }
  co_return std::make_pair(done, error);
}

}  // namespace

TEST(ModelsPort, AnswersTheStoresRefusalAndListsNoStoreAsInternal) {
  asio::io_context io;
  test_support::TempFolder data;
  auto ports = node_api_ports(test_fixture::bare_service(io.get_executor(), data.path));
  ASSERT_TRUE(network::run_to_end(
      io,
      [&]() -> network::Task<void> {
        auto listed = co_await ports.models->list_models();
        CO_ASSERT_TRUE(!listed);
        EXPECT_EQ(listed.error(), (Refusal{"the model store is not open", RefusalKind::internal}));
        // A named request: g++ 12 frees a temporary of an awaited expression twice.
        v1::PullModelRequest request;
        auto stream = co_await ports.models->pull_model(request, true);
        auto [done, error] = co_await drain_pull(std::move(stream));
        EXPECT_TRUE(done.empty());
        CO_ASSERT_TRUE(error);
        EXPECT_EQ(*error, (Refusal{"the model store is not open", RefusalKind::internal}));
        const auto page = co_await ports.cluster->metrics();
        EXPECT_EQ(page.rfind("# HELP tavrin_tokens_computed_total ", 0), 0u);
      },
      std::chrono::seconds(30)));
}
