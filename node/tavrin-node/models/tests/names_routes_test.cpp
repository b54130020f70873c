// The model names, features and styles routes: a caller on this computer reads and replaces the
// files; a caller elsewhere is refused before anything is read or written.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/models/model_names.hpp"
#include "tavrin/models/names_routes.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::models {
namespace {

namespace http = api::http;
using Json = nlohmann::json;

api::Response call(const api::Router& router, http::verb method, std::string path,
                   std::string body = {}, std::string peer = "127.0.0.1") {
  api::Request request;
  request.message.method(method);
  request.message.target(path);
  request.message.set(http::field::host, "127.0.0.1:7600");
  request.message.body() = std::move(body);
  // Comes after the body is set, since the length header is worked out from it.
  request.message.prepare_payload();
  request.peer = {boost::asio::ip::make_address(peer), 50000};
  request.caller.is_local = request.peer.address().is_loopback();  // as the guard in front decides
  // The handler is called without a look at the match, so pass only a method and path that the
  // router serves.
  auto match = router.match(method, path);
  return test_support::run_to_value(match.handler(std::move(request)));
}

TEST(NamesRoutes, ReadAndReplaceTheThreeFilesFromThisComputerOnly) {
  test_support::TempFolder dir;
  const auto data = dir.path / "data";
  const auto router = model_names_routes(data);

  // Nothing has been saved yet, so the answer holds the defaults and kept is false.
  auto names = call(router, http::verb::get, "/names/v1");
  EXPECT_EQ(names.status, 200u);
  EXPECT_EQ(names.header("cache-control"), "no-store");
  EXPECT_EQ(Json::parse(names.body), Json::parse(R"({"names":[],"unknown":"main","kept":false})"));

  auto put = call(router, http::verb::put, "/names/v1",
                  R"({"names":[{"name":" coder ","model":"qwen"}],"unknown":"refuse"})");
  EXPECT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(
      Json::parse(put.body),
      Json::parse(R"({"names":[{"name":"coder","model":"qwen"}],"unknown":"refuse","kept":true})"));
  // Read back through the loader, which shows that the PUT was saved and not just echoed.
  EXPECT_EQ(load_model_names(data).unknown, Unknown::Refuse);

  struct Bad {
    std::string path, body;
    unsigned status;
    std::string error;
  };
  // 65 is one past the limit of 64; a model of two spaces counts as no name; [1] is valid JSON of
  // the wrong shape, while { does not parse.
  for (const auto& c :
       {Bad{"/names/v1", "[1]", 400, std::string(kBadNamesBody)},
        Bad{"/features/v1", R"({"request_mb":65})", 400, "a request may be 1 to 64 MB"},
        Bad{"/style/v1", R"({"model":"  "})", 400, "name the model"},
        Bad{"/style/v1", "{", 400, std::string(kBadStyleBody)}}) {
    auto r = call(router, http::verb::put, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.error}})) << c.path << " " << c.body;
  }

  auto features = call(router, http::verb::put, "/features/v1", R"({"stream":false})");
  EXPECT_EQ(Json::parse(features.body)["features"]["stream"], false);
  EXPECT_EQ(Json::parse(features.body)["requestMbMost"], 64);
  auto style =
      call(router, http::verb::put, "/style/v1", R"({"model":"Qwen","style":{"temperature":0.5}})");
  EXPECT_EQ(style.status, 200u) << style.body;
  // Saved as Qwen and found as qwen. 0.5 is exact in binary, so plain equality holds.
  EXPECT_EQ(style_for_model(data, "qwen").temperature, 0.5f);

  // Off this computer: 403 with an empty body, and the files stay as they are.
  for (auto method : {http::verb::get, http::verb::put}) {
    auto refused = call(router, method, "/features/v1", R"({"stream":true})", "192.168.1.20");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_TRUE(refused.body.empty());
  }
  // The earlier PUT left stream false and the refused one asked for true, so a write before the
  // refusal would show here.
  EXPECT_FALSE(load_api_features(data).stream);
}

}  // namespace
}  // namespace tavrin::models
