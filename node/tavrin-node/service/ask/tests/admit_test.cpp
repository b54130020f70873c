// A question run on this device's head, whose request runs on the ring endpoint's executor while
// the asker waits on the service's: the asker going away just as the request ended there leaves
// nothing that reaches back into its wait. Both executors are driven step by step, so that the
// order is made exactly.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>

#include "service_fixture.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/service/ask/road.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::ask {
namespace {

namespace asio = boost::asio;

TEST(AdmitAsk, AnAskerThatLeavesJustAsTheHeadsRequestEndedLeavesNothingThatReachesBack) {
  test_support::TempFolder dir;
  asio::io_context caller, ring;
  auto caller_work = asio::make_work_guard(caller);
  auto ring_work = asio::make_work_guard(ring);
  auto settle = [&] {
    while (caller.poll() + ring.poll() > 0) {}
  };
  // A device without the cluster log admits a question without a key unchecked; its head's
  // handle has no engine, so that the request ends at its first step, on the ring's executor.
  auto phone = root::test_fixture::bare_service(caller.get_executor(), dir.path);
  auto endpoint = test_support::bind_loopback(ring.get_executor());
  ASSERT_TRUE(endpoint);
  auto head = std::make_shared<runs::HeadEntry>();
  head->ring = std::make_shared<ring::RingHandle>();
  head->ring->endpoint = std::make_shared<ring::EndpointBundle>();
  head->ring->endpoint->endpoint = endpoint;

  auto [sender, stream] = AskSteps::make(caller.get_executor());
  v1::AskRequest request;
  request.prompt = "hello";
  auto cancel = std::make_unique<asio::cancellation_signal>();
  bool ended = false;
  asio::co_spawn(caller,
                 admit_ask(root::ask_admission(phone), phone->id(), std::move(request),
                           std::move(sender), head),
                 asio::bind_cancellation_slot(
                     cancel->slot(), [&](std::exception_ptr, Result<AskCharge>) { ended = true; }));
  caller.poll();  // admitted: the head's request is asked for on the ring's executor
  ASSERT_FALSE(ended);
  asio::post(caller, [&] { cancel->emit(asio::cancellation_type::terminal); });
  ring.poll();    // the request ends there, handed to the asker after the cancellation
  caller.poll();  // the cancellation, then the end: the wait has ended
  EXPECT_TRUE(ended);
  cancel.reset();
  settle();  // what the cancellation left for the ring's executor touches nothing of the wait
  EXPECT_TRUE(ended);
  endpoint->close();
  settle();
}

}  // namespace
}  // namespace tavrin::service::ask
