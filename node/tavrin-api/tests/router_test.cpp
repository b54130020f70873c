// The router's decisions without a server: which handler, which body limit, which parameter.
#include <gtest/gtest.h>

#include "tavrin/api/http.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::api::router_test {
namespace {

using http::verb;

Handler says(std::string text) {
  return [text = std::move(text)](Request) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", text);
  };
}

// What the matched handler answers: its status, its body and its Allow header.
struct Outcome {
  unsigned status;
  std::string body;
  std::string allow;
};

Outcome run(const Router::Match& m) {
  auto task = m.handler(Request{});
  Response r = test_support::run_to_value(std::move(task));
  return {r.status, r.body, std::string(r.header("Allow"))};
}

// Appends `mark` to every answer of the handler it wraps.
Layer marking(std::string mark) {
  return [mark = std::move(mark)](Handler inner) -> Handler {
    return [inner = std::move(inner), mark](Request request) -> boost::asio::awaitable<Response> {
      auto task = inner(std::move(request));
      Response r = co_await std::move(task);
      r.body += mark;
      co_return r;
    };
  };
}

TEST(Router, PicksByMethodAndPath) {
  Router router;
  router.route(verb::post, "/tavrin.v1.ClusterService/GetCluster", says("get cluster"))
      .route(verb::get, "/metrics", says("metrics"))
      .route(verb::post, "/updates/load", says("load"))
      .route(verb::get, "/updates/{name}", says("file"));

  struct Case {
    verb method;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  const std::vector<Case> cases{
      {verb::post, "/tavrin.v1.ClusterService/GetCluster", 200, "get cluster", ""},
      {verb::post, "/tavrin.v1.ClusterService/getcluster", 404, "", ""},  // paths are exact
      {verb::get, "/tavrin.v1.ClusterService/GetCluster", 405, "", "POST"},
      {verb::get, "/metrics?x=1", 200, "metrics", ""},  // the query is not part of the path
      {verb::head, "/metrics", 200, "metrics", ""},     // a GET route answers HEAD
      {verb::post, "/metrics", 405, "", "GET,HEAD"},
      {verb::get, "/updates/tavrin.json", 200, "file", ""},
      {verb::get, "/updates/load", 405, "", "POST"},  // the exact path wins over the parameter
      {verb::get, "/updates/", 404, "", ""},          // a parameter is never empty
      {verb::get, "/updates/a/b", 404, "", ""},       // and is one segment
      {verb::get, "/metrics/", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Outcome o = run(router.match(c.method, c.target));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.allow, c.allow);
  }
}

TEST(Router, ParameterIsDecoded) {
  Router router;
  router.route(verb::get, "/updates/{name}", says("file"));
  EXPECT_EQ(router.match(verb::get, "/updates/tavrin.json?v=2").params.at("name"), "tavrin.json");
  EXPECT_EQ(router.match(verb::get, "/updates/a%20b").params.at("name"), "a b");
  // A broken escape matches nothing.
  EXPECT_EQ(run(router.match(verb::get, "/updates/a%2")).status, 404u);
  EXPECT_EQ(run(router.match(verb::get, "/updates/%zz")).status, 404u);
}

TEST(Router, ALastRestParameterTakesTheRestOfThePath) {
  Router router;
  router.route(verb::post, "/account/v1/centre/{*path}", says("centre"));
  EXPECT_EQ(router.match(verb::post, "/account/v1/centre/a/b/c?x=1").params.at("path"), "a/b/c");
  EXPECT_EQ(router.match(verb::post, "/account/v1/centre/a%2F..%2Fb").params.at("path"), "a/../b");
  EXPECT_EQ(router.match(verb::post, "/account/v1/centre//a/").params.at("path"), "/a/");
  EXPECT_EQ(router.match(verb::post, "/account/v1/centre/").params.at("path"), "");
  EXPECT_EQ(run(router.match(verb::post, "/account/v1/centre")).status, 404u);
  EXPECT_EQ(run(router.match(verb::post, "/account/v1/centre/%zz")).status, 404u);
}

TEST(Router, SeveralParameters) {
  Router router;
  router.route(verb::post, "/sets/{id}/versions/{version}/folder", says("folder"));
  router.route(verb::get, "/sets/{id}", says("set"));
  const auto m = router.match(verb::post, "/sets/cats/versions/3/folder?x=1");
  EXPECT_EQ(run(m).body, "folder");
  EXPECT_EQ(m.params.at("id"), "cats");
  EXPECT_EQ(m.params.at("version"), "3");
  for (const char* target : {"/sets/cats/versions//folder", "/sets/cats/versions/3/folder/",
                             "/sets/cats/versions/3", "/sets/cats/other/3/folder"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(run(router.match(verb::post, target)).status, 404u);
  }
  EXPECT_EQ(run(router.match(verb::get, "/sets/cats/versions/3/folder")).status, 405u);
  // Each parameter is decoded on its own, and one never takes two segments.
  const auto decoded = router.match(verb::post, "/sets/s%2D1/versions/v-2/folder");
  EXPECT_EQ(decoded.params.at("id"), "s-1");
  EXPECT_EQ(decoded.params.at("version"), "v-2");
  EXPECT_EQ(run(router.match(verb::post, "/sets/a/b/versions/3/folder")).status, 404u);
}

TEST(Router, BodyLimits) {
  Router control;
  control.route(verb::post, "/small", says("small"))
      .route(verb::post, "/updates/load", says("load"), kNoBodyLimit)
      .route(verb::post, "/tiny", says("tiny"), 10);
  Router models;
  models.route(verb::post, "/v1/chat/completions", says("chat")).body_limit(67'108'864);
  control.merge(std::move(models));

  EXPECT_EQ(control.match(verb::post, "/small").body_limit, kDefaultBodyLimit);
  EXPECT_EQ(control.match(verb::post, "/updates/load").body_limit, kNoBodyLimit);
  EXPECT_EQ(control.match(verb::post, "/tiny").body_limit, 10u);
  // A merged router's limit stays with its routes.
  EXPECT_EQ(control.match(verb::post, "/v1/chat/completions").body_limit, 67'108'864u);
  // The router's limit covers its routes whenever it is set.
  control.body_limit(1000);
  EXPECT_EQ(control.match(verb::post, "/small").body_limit, 1000u);
  EXPECT_EQ(control.match(verb::post, "/nowhere").body_limit, 1000u);
  EXPECT_EQ(control.match(verb::post, "/v1/chat/completions").body_limit, 67'108'864u);
}

TEST(Router, MergeTakesRoutesAndFallbackOnce) {
  Router a;
  a.route(verb::get, "/a", says("a"));
  Router b;
  b.route(verb::get, "/b", says("b")).fallback(says("panel"));
  Router c;
  c.fallback(says("other"));
  a.merge(std::move(b)).merge(std::move(c));
  EXPECT_EQ(run(a.match(verb::get, "/a")).body, "a");
  EXPECT_EQ(run(a.match(verb::get, "/b")).body, "b");
  // The first fallback stays; a path of a route still answers 405, not the fallback.
  EXPECT_EQ(run(a.match(verb::get, "/nowhere")).body, "panel");
  EXPECT_EQ(run(a.match(verb::post, "/a")).status, 405u);
}

TEST(Router, LayersWrapWhatIsThere) {
  Router router;
  router.route(verb::get, "/early", says("early"));
  router.layer(marking("+routes"));
  router.route(verb::get, "/late", says("late"));
  router.layer(marking("+all"), true);

  EXPECT_EQ(run(router.match(verb::get, "/early")).body, "early+routes+all");
  EXPECT_EQ(run(router.match(verb::get, "/late")).body, "late+all");
  // The router's own answers meet the layers that wrap the fallback too, so that an outer guard
  // decides before a 404 or 405 tells anything.
  const Outcome missing = run(router.match(verb::get, "/nowhere"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "+all");
  EXPECT_EQ(run(router.match(verb::post, "/early")).body, "+all");

  Router with_fallback;
  with_fallback.fallback(says("panel"));
  with_fallback.layer(marking("+routes"));
  EXPECT_EQ(run(with_fallback.match(verb::get, "/x")).body, "panel");
  with_fallback.layer(marking("+guard"), true);
  EXPECT_EQ(run(with_fallback.match(verb::get, "/x")).body, "panel+guard");
}

TEST(Response, HeaderIgnoresCase) {
  Response r = Response::text(200, "text/plain", "x");
  r.headers.emplace_back("X-Thing", "1");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("x-thing"), "1");
  EXPECT_EQ(r.header("missing"), "");
}

}  // namespace
}  // namespace tavrin::api::router_test
