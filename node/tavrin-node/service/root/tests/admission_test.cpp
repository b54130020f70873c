// Admission of a question on this device: refusals come before the run, a phone runs no keyed
// question, a question without a head here fails plainly, and the step channel ends on every way
// out with nothing charged.
#include <gtest/gtest.h>

#include "home_service.hpp"
#include "service_fixture.hpp"
#include "tavrin/service/people/api_keys.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::ask;

namespace {

// Admits the request with no head on this device; the error's text, and whether the step channel
// ended without a step.
network::Task<std::pair<std::string, bool>> refusal_of(std::shared_ptr<NodeService> service,
                                                       v1::AskRequest request) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [sender, stream] = AskSteps::make(ex);
  const NodeId asker = service->id();
  const std::shared_ptr<service::runs::HeadEntry> no_head;
  auto admitted = co_await admit_ask(ask_admission(service), asker, std::move(request),
                                     std::move(sender), no_head);
  auto item = co_await stream.next();
  co_return std::pair{admitted ? std::string("admitted") : admitted.error().message,
                      !item.has_value()};
}

v1::AskRequest question(std::string api_key = {}, bool reserve = false) {
  v1::AskRequest r;
  r.prompt = "hello";
  r.api_key = std::move(api_key);
  r.reserve = reserve;
  return r;
}

}  // namespace

TEST(AdmitAsk, APhoneRunsNoKeyedQuestion) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    // Named arguments: g++ 12 destroys a default argument of a call inside a co_await expression
    // twice.
    auto ex = co_await boost::asio::this_coro::executor;
    const v1::DeviceInfo device;
    auto phone = test_fixture::bare_service(ex, dir.path, 0, device);
    EXPECT_FALSE(phone->runs_raft());
    const auto keyed = co_await refusal_of(phone, question("tv-guessed"));
    EXPECT_EQ(keyed.first,
              "questions with an API key are answered only by a device that keeps the cluster log");
    EXPECT_TRUE(keyed.second) << "the step channel stayed open";
    // Without a key it is admitted unchecked, and then finds no ring.
    const auto plain = co_await refusal_of(phone, question());
    EXPECT_EQ(plain.first, "no ring runs here");
    EXPECT_TRUE(plain.second);
    EXPECT_TRUE(phone->ledger->spent()->copy().empty());
  });
}

TEST(AdmitAsk, AComputerChecksTheKeyAndTheRightsBeforeItLooksForTheRing) {
  test_fixture::with_home_service([](test_fixture::HomeService& home) -> network::Task<void> {
    home.confirm_presence();
    auto& backend = *home.ports.cluster;
    v1::CreateKeyRequest own;
    own.name = "scripts";
    auto person_key = co_await backend.create_key(own);
    CO_ASSERT_TRUE(person_key.has_value());
    for (int i = 0; i < 200 && home.agreed().keys.empty(); ++i)
      co_await network::sleep_for(std::chrono::milliseconds(50));

    struct Asked {
      const char* name;
      v1::AskRequest request;
      std::string text;
    };
    const std::vector<Asked> cases{
        {"an unknown key", question("tv-not-one-of-ours"),
         "that API key is not one of this cluster's"},
        {"a person's key passes", question(person_key->key), "no ring runs here"},
        {"no key passes", question(), "no ring runs here"},
        {"the administrator on the reserve passes", question({}, true), "no ring runs here"},
    };
    for (const auto& c : cases) {
      const auto got = co_await refusal_of(home.service, c.request);
      EXPECT_EQ(got.first, c.text) << c.name;
      EXPECT_TRUE(got.second) << c.name << ": the step channel stayed open";
    }
    EXPECT_TRUE(home.service->ledger->spent()->copy().empty());
  });
}
