// The run routes and the licence lookup called as the control API's server calls them: each
// answers a caller that is not this computer's own page with 403 and nothing else, and the
// licence lookup tells a hub it cannot ask (500) from one that does not answer (504).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/service/page/training/license_route.hpp"
#include "tavrin/service/page/training/run_command.hpp"
#include "tavrin/service/page/training/run_routes.hpp"
#include "tavrin/service/page/training/version_routes.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::training {
namespace {
using api::http::verb;

api::Response call(const api::Router& router, verb method, const std::string& target,
                   bool own_page = true) {
  auto match = router.match(method, target);
  api::Request r;
  r.message.method(method);
  r.message.target(target);
  r.message.body() = "{}";
  // A page elsewhere names its own host.
  r.message.set(api::http::field::host, own_page ? "127.0.0.1:7600" : "elsewhere.example");
  r.peer = {boost::asio::ip::make_address("127.0.0.1"), 50000};
  r.caller.is_local = own_page;
  r.params = match.params;
  return test_support::run_to_value(match.handler(std::move(r)));
}

TEST(RunRoutes, OnlyThisComputersPageIsAnswered) {
  test_support::TempFolder dir;
  RunHandles handles{dir.path,
                     {},
                     std::make_shared<RunQueue>(dir.path, kGpuCountLimit),
                     std::make_shared<VersionWorkers>(dir.path)};
  api::Router router;
  router.merge(run_routes(handles));
  router.merge(version_routes(handles));
  router.merge(license_route(HubSettings{}));
  const std::string run = "/training/v1/runs/run-1";
  const std::pair<verb, std::string> routes[] = {
      {verb::get, "/training/v1/runs"},    {verb::post, "/training/v1/runs"},
      {verb::get, run + "/events"},        {verb::delete_, run},
      {verb::post, run + "/stop"},         {verb::post, run + "/pause"},
      {verb::post, run + "/resume"},       {verb::post, run + "/save"},
      {verb::post, run + "/first"},        {verb::get, run + "/log"},
      {verb::get, run + "/publish"},       {verb::post, run + "/publish"},
      {verb::get, run + "/export"},        {verb::post, run + "/export"},
      {verb::get, run + "/sample"},        {verb::post, run + "/try"},
      {verb::get, "/training/v1/license"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    const auto refused = call(router, method, target, false);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "");
    // From the page itself the same route answers, whatever it says.
    EXPECT_NE(call(router, method, target).status, 403u);
  }
}

TEST(RunRoutes, AHubThatCannotBeAskedAndOneThatDoesNotAnswer) {
  const test_support::RefusingPort refusing;
  struct Case {
    std::string address;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", 500, "no HTTP client"},
      {"https://127.0.0.1:" + std::to_string(refusing.port()), 504,
       "Hugging Face could not be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    HubSettings hub;
    hub.address = c.address;
    const auto answer = call(license_route(hub), verb::get, "/training/v1/license?model=a/b");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.error);
  }
}

}  // namespace
}  // namespace tavrin::service::page::training
