// The panel's files: paths inside the folder only, the fallback page, and Cache-Control.
#include <gtest/gtest.h>

// mkfifo straight from the system: a named pipe stands in for a file that is not a regular one.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "http_calls.hpp"
#include "tavrin/api/panel.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::api {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::header_of;
using testing::make_request;

// Makes the missing parent folders first, since ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed by the end of the statement.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PanelFiles : public ::testing::Test {
 protected:
  // Lays out the tree that the table of cases below refers to. It covers plain files, a second
  // index page, an empty folder, links that lead out of the panel and one that stays inside, a
  // pipe and a file over the size limit.
  PanelFiles() {
    write(panel / "index.html", "<html>panel</html>");
    write(panel / "favicon.ico", "icon");
    write(panel / "_app/immutable/app.123.js", "js");
    write(panel / "_app/immutable/page.html", "<html>page</html>");
    write(panel / "_APP/immutable/app.js", "other js");
    write(panel / "docs/index.html", "<html>docs</html>");
    fs::create_directories(panel / "empty");
    write(temp / "secret.txt", "secret");
    // A relative link is resolved from the folder that holds it, so this one leads to the
    // secret.txt next to the panel folder. The file does exist, so a 404 for it is a refusal and
    // not a failed lookup.
    fs::create_symlink("../secret.txt", panel / "leak");
    fs::create_symlink(temp.path, panel / "up");
    fs::create_symlink("_app/immutable/app.123.js", panel / "inner.js");
    ::mkfifo((panel / "pipe").c_str(), 0600);
    std::ofstream(panel / "huge.bin").close();
    // One byte over the limit, made by setting the size and not by writing the data.
    fs::resize_file(panel / "huge.bin", kPanelFileMost + 1);
  }

  test_support::TempFolder temp;
  fs::path panel = temp / "panel";
  // Member initialisers run before the constructor's body, so the handler is made while the panel
  // folder does not exist yet. The order of these members matters too, as each one uses the one
  // before.
  Handler service = panel_cache_headers(panel_files(panel));
};

TEST_F(PanelFiles, PathsFilesAndCacheControl) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type;  // its beginning
    std::string body;
    std::string cache;
  };
  const std::string forever(kCacheForever), never(kCacheNever), page("<html>panel</html>");
  // A path that names no file gets the index page with 200, also under /_app/immutable/, and then
  // it must not be kept forever, or a browser would hold the page in place of a script. HTML there
  // is not kept either. The rule goes by the path asked: /inner.js links to an immutable file and
  // still gets the short-lived value. Escapes are decoded before the check, so %66 is an "f" and
  // ..%2F counts as a step up.
  const std::vector<Case> cases{
      {"/", 200, "text/html", page, never},
      {"", 200, "text/html", page, never},
      {"/settings/people", 200, "text/html", page, never},
      {"/_app/immutable/app.123.js", 200, "text/javascript", "js", forever},
      {"/_app/immutable/app.123.js?v=2", 200, "text/javascript", "js", forever},
      {"/_app/immutable/missing.js", 200, "text/html", page, never},
      {"/_app/immutable/page.html", 200, "text/html", "<html>page</html>", never},
      {"/_APP/immutable/app.js", 200, "text/javascript", "other js", never},
      {"/favicon.ico", 200, "image/x-icon", "icon", never},
      {"/docs", 200, "text/html", "<html>docs</html>", never},
      {"/docs/", 200, "text/html", "<html>docs</html>", never},
      {"/./docs//index.html", 200, "text/html", "<html>docs</html>", never},
      {"/empty/", 200, "text/html", page, never},
      {"/%66avicon.ico", 200, "image/x-icon", "icon", never},
      {"/inner.js", 200, "text/javascript", "js", never},
      // Never outside the folder, and nothing but regular files.
      {"/../secret.txt", 404, "", "", never},
      {"/%2e%2e/secret.txt", 404, "", "", never},
      {"/docs/..%2F..%2Fsecret.txt", 404, "", "", never},
      {"/docs/..%5C..%5Csecret.txt", 404, "", "", never},
      {"/leak", 404, "", "", never},
      {"/up/secret.txt", 404, "", "", never},
      {"/pipe", 404, "", "", never},
      {"/index.html%00.js", 404, "", "", never},
      {"/bad%zzescape", 404, "", "", never},
      {"/huge.bin", 500, "text/plain", "this panel file is larger than 64 MiB", never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = answer(service, make_request(http::verb::get, c.target));
    EXPECT_EQ(got.response.status, c.status);
    // An empty expected type matches anything, so the 404 rows do not check the content type.
    EXPECT_TRUE(header_of(got.response, "content-type").starts_with(c.type))
        << header_of(got.response, "content-type");
    EXPECT_EQ(got.body(), c.body);
    EXPECT_EQ(header_of(got.response, "cache-control"), c.cache);
  }
}

TEST_F(PanelFiles, OnlyGetAndHead) {
  auto head = answer(service, make_request(http::verb::head, "/"));
  EXPECT_EQ(head.response.status, 200u);
  EXPECT_EQ(header_of(head.response, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");
  // /settings names no file, so with GET it would get the index page. Here the method alone
  // decides, and the 405 says what is allowed.
  for (auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
    auto got = answer(service, make_request(method, "/settings"));
    EXPECT_EQ(got.response.status, 405u);
    EXPECT_EQ(header_of(got.response, "allow"), "GET,HEAD");
    EXPECT_EQ(got.body(), "");
  }
}

TEST(PanelCacheHeaders, ReplacesTheServicesValue) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    std::string cache;
  };
  // The path, the status and the type decide together. The same stylesheet is kept forever with
  // 200 but not with 304 or 404, and the path must go on past "/_app/immutable" with a slash.
  const std::vector<Case> cases{
      {"/_app/immutable/a.css", 200, "text/css", std::string(kCacheForever)},
      {"/_app/immutable/a.css", 304, "text/css", std::string(kCacheNever)},
      {"/_app/immutable/a.css", 404, "text/css", std::string(kCacheNever)},
      {"/_app/immutable/a", 200, "TEXT/HTML", std::string(kCacheForever)},
      {"/_app/immutable/a", 200, "text/html\x01", std::string(kCacheForever)},
      {"/_app/immutable/", 200, "text/css", std::string(kCacheForever)},
      {"/_app/immutable", 200, "text/css", std::string(kCacheNever)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.type);
    Handler fixed = [c](Request) -> boost::asio::awaitable<Response> {
      Response r = Response::text(c.status, c.type, "x");
      // The inner handler sets a value of its own, so the test can tell replacing it from adding a
      // second header.
      r.headers.emplace_back("Cache-Control", "max-age=5");
      co_return r;
    };
    auto got = answer(panel_cache_headers(fixed), make_request(http::verb::get, c.target));
    // Collects the header under both spellings, because the inner handler and the wrapper may
    // write the name differently. Exactly one value must be left: if the old one stayed, the list
    // would hold two.
    std::vector<std::string> values;
    for (const auto& [name, value] : got.response.headers)
      if (name == "cache-control" || name == "Cache-Control") values.push_back(value);
    EXPECT_EQ(values, std::vector<std::string>{c.cache});
  }
}

}  // namespace
}  // namespace tavrin::api
