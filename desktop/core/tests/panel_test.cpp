// The panel window's rules: the navigation table, the Downloads folder, the download's
// destination and the page's scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tavrin/desktop/core/panel.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::desktop::core {
namespace {

namespace fs = std::filesystem;

TEST(Panel, NavigationTable) {
  const AgentAddress agent;
  // The two command paths count only on the agent's own host and port, and only as the whole path.
  // With "/more" added it is an ordinary agent page, and without the port it is an outside link.
  // Other http and https addresses and mailto go to the system's opener. Further schemes, and text
  // that is no full URL, are refused.
  const struct {
    std::string_view url;
    Navigation want;
  } cases[] = {
      {"http://127.0.0.1:7600/__app/update", Navigation::InstallUpdate},
      {"http://localhost:7600/__app/restart", Navigation::Restart},
      {"http://127.0.0.1:7600/__app/update/more", Navigation::Allow},
      {"tavrin://localhost/index.html", Navigation::Allow},
      {"about:blank", Navigation::Allow},
      {"blob:tavrin://localhost/1234", Navigation::Allow},
      {"http://127.0.0.1:7600/", Navigation::Allow},
      {"http://localhost:7600/models?x=1", Navigation::Allow},
      {"https://example.org/", Navigation::OpenOutside},
      {"https://127.0.0.1:7600/", Navigation::OpenOutside},
      {"http://example.org:7600/", Navigation::OpenOutside},
      {"http://127.0.0.1:8080/", Navigation::OpenOutside},
      {"http://127.0.0.1/", Navigation::OpenOutside},
      {"http://localhost/", Navigation::OpenOutside},
      {"http://localhost/__app/update", Navigation::OpenOutside},
      {"mailto:someone@example.org", Navigation::OpenOutside},
      {"file:///etc/passwd", Navigation::Refuse},
      {"ftp://example.org/", Navigation::Refuse},
      {"http:", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_for(c.url, agent), c.want) << c.url;
}

TEST(Panel, OnlyTheAgents404AtItsRootIsAMissingPanel) {
  // The port is not the default one, so the 7600 row below shows that the comparison uses the
  // address passed in.
  const AgentAddress agent = AgentAddress::from_setting("127.0.0.1:7612");
  // All three have to hold: the agent's address, the root path and status 404. An address with no
  // path at all counts as the root. A 404 on /models is an ordinary missing page, and a 500 at the
  // root is a fault of another kind.
  const struct {
    std::string_view url;
    unsigned status;
    bool missing;
  } cases[] = {
      {"http://127.0.0.1:7612/", 404, true},         {"http://localhost:7612/", 404, true},
      {"http://127.0.0.1:7612", 404, true},          {"http://127.0.0.1:7612/", 200, false},
      {"http://127.0.0.1:7612/", 500, false},        {"http://127.0.0.1:7612/models", 404, false},
      {"http://127.0.0.1:7600/", 404, false},        {"https://127.0.0.1:7612/", 404, false},
      {"tavrin://localhost/index.html", 404, false}, {"", 404, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_missing_panel(c.url, c.status, agent), c.missing) << c.url << " " << c.status;
}

TEST(Panel, TheStartPagesStates) {
  const AgentAddress agent = AgentAddress::from_setting("127.0.0.1:7612");
  // The reason gets a full stop and then the advice. With empty advice, as in the second call, the
  // text ends at that full stop with no space after it.
  const auto failed = agent_failed_state("cannot start /a/tavrin-node (No such file or directory)",
                                         "Install Tavrin again.", agent);
  EXPECT_EQ(failed.heading, "Tavrin's service did not start");
  EXPECT_EQ(failed.text,
            "This device's Tavrin service could not start: cannot start /a/tavrin-node (No such "
            "file or directory). Install Tavrin again.");
  EXPECT_EQ(failed.line, "nothing answers at 127.0.0.1:7612");
  EXPECT_TRUE(failed.still);
  EXPECT_EQ(agent_failed_state("it ended", "", agent).text,
            "This device's Tavrin service could not start: it ended.");
  // Here the agent does answer and only its panel is missing, so the line says "answering at"
  // where the failed state says "nothing answers at".
  const auto bare = no_panel_state(agent);
  EXPECT_EQ(bare.heading, "The panel is not installed here");
  EXPECT_EQ(bare.line, "answering at 127.0.0.1:7612");
  EXPECT_TRUE(bare.still);
  // The texts travel as JSON strings, quotes and all.
  EXPECT_EQ(start_page_script({"A \"b\"", "c\nd", "e", true}),
            "window.tavrinStartState && window.tavrinStartState({\"heading\":\"A \\\"b\\\"\","
            "\"text\":\"c\\nd\",\"line\":\"e\",\"still\":true});");
}

TEST(Panel, OutsideLinksGoToTheOpenerAsOneArgument) {
  test_support::TempFolder dir;
  const fs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" "
                           "\"$0.args\"\n";
  // Without the execute permission the opener could not be started.
  fs::permissions(opener, fs::perms::owner_all);
  // A shell would split this at the space, cut it at the ampersand and run the $(x). The expected
  // "1|" and the unchanged URL show that it arrives as one argument with nothing expanded.
  const std::string url = "https://example.org/a b?q=1&r=$(x)";
  open_outside(url, opener.string());
  // The opener's file may appear after open_outside has returned, so the test polls for it. The
  // minute is only an upper bound for a slow machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / "xdg-open.args") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test_support::read_all(dir / "xdg-open.args"), "1|" + url);
  // One that cannot start says so and no more.
  testing::internal::CaptureStderr();
  open_outside("https://example.org/", (dir / "missing").string());
  // Finding the prefix with rfind at position 0 tests how the text starts. The system's reason
  // after the colon is left open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "tavrin: the browser did not open https://example.org/: ", 0),
            0u);
}

TEST(Panel, DownloadsFolderFromTheUserDirs) {
  const std::optional<std::string> home = "/home/p";
  // The download entry is picked out from among the others, and $HOME is replaced with the folder
  // passed in.
  EXPECT_EQ(downloads_folder_from("XDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                  "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
                                  home),
            fs::path("/home/p/Fetched"));
  EXPECT_EQ(downloads_folder_from("XDG_DOWNLOAD_DIR=\"/data/dl\"\n", home), fs::path("/data/dl"));
  // Missing, relative or without a home to expand: the home folder, else none.
  EXPECT_EQ(downloads_folder_from("", home), fs::path("/home/p"));
  // A relative entry is dropped, not joined to the home folder: the result is /home/p and not
  // /home/p/dl.
  EXPECT_EQ(downloads_folder_from("XDG_DOWNLOAD_DIR=\"dl\"\n", home), fs::path("/home/p"));
  EXPECT_EQ(downloads_folder_from("XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", std::nullopt), std::nullopt);
}

TEST(Panel, DownloadsStayInTheFolderAndOverwriteNothing) {
  test_support::TempFolder dir;
  const fs::path folder = dir.path;
  // The function only names a path and creates nothing: the same name is asked for again two lines
  // below and still comes back without a number.
  EXPECT_EQ(download_destination("report.txt", folder), folder / "report.txt");
  // Only the last part of a suggested name is kept, so neither an absolute path nor ".." can lead
  // out of the folder.
  EXPECT_EQ(download_destination("/etc/cron.d/job", folder), folder / "job");
  EXPECT_EQ(download_destination("../../outside/report.txt", folder), folder / "report.txt");
  // These have no usable last part: "/tmp/" ends in an empty one, and the dots name folders. A
  // fixed name stands in for them.
  for (std::string_view none : {"", "/tmp/", ".", ".."})
    EXPECT_EQ(download_destination(none, folder), folder / "tavrin-file") << none;
  std::ofstream(folder / "report.txt") << "kept";
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(download_destination("report.txt", folder), folder / "report (1).txt");
  std::ofstream(folder / "report (1).txt") << "kept";
  // A dangling link is taken as well.
  fs::create_symlink(folder / "nowhere", folder / "report (2).txt");
  // Names are tried in order: the plain one, (1) and (2) are taken, so (3) is the first free one.
  // A check that follows links would call (2) free, and writing there would create the link's
  // target.
  EXPECT_EQ(download_destination("x/report.txt", folder), folder / "report (3).txt");
}

TEST(Panel, ScriptsTellThePage) {
  // This holds the script to its length, so adding or dropping a character shows up here.
  EXPECT_EQ(kPageMarkerScript.size(), 79u);
  EXPECT_EQ(download_report_script(true, "/home/p/a \"b\".txt"),
            "window.dispatchEvent(new CustomEvent('tavrin-saved', { detail: "
            "{\"ok\":true,\"path\":\"/home/p/a \\\"b\\\".txt\"} }))");
  // The version is written as a JSON string, since a bare quote would end the literal early. The
  // variable is set before the event goes out, so a listener can read it, and so can code that
  // runs after the event.
  EXPECT_EQ(panel_update_script("1.2 \"rc\" \\"),
            "window.__tavrinUpdate = \"1.2 \\\"rc\\\" \\\\\"; "
            "window.dispatchEvent(new CustomEvent('tavrin-update'));");
  // With no path the field is null, not an empty string, so the page can tell the two apart.
  EXPECT_EQ(download_report_script(false, std::nullopt),
            "window.dispatchEvent(new CustomEvent('tavrin-saved', { detail: "
            "{\"ok\":false,\"path\":null} }))");
}

}  // namespace
}  // namespace tavrin::desktop::core
