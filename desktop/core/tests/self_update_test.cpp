// The self-update: versions and endpoints, and whole checks and installations against scripted
// channels (the agent's answering 404, the maker's offering an installer signed with a test key).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "tavrin/desktop/core/panel.hpp"
#include "tavrin/desktop/core/self_update.hpp"
#include "tavrin/standins/channel_site.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::desktop::core {
namespace {

namespace fs = std::filesystem;
using test_support::CannedHttpServer;

// Runs the updater against small servers on this machine and reads the outcome from what it leaves
// behind: the text given to the shell, the hook counters and a marker file that the installer
// writes. Channels plays both update channels, TextShell records what would be shown, and
// Installation counts stops, starts and restarts. A scenario calls check() first, since
// install_pending() does nothing until a check has found an update. SelfUpdate is declared last in
// each scope, so it is destroyed before the shell and the hook targets it refers to. Version
// ordering and endpoint filling are checked without a network.
TEST(SelfUpdate, VersionOrder) {
  // The rows pin semantic versioning's order. Numbers compare as numbers (0.1.10 after 0.1.9,
  // rc.10 after rc.9), a release follows its own pre-releases, a word ranks above a number, and a
  // longer pre-release above its prefix. Build metadata after "+" does not count and a leading "v"
  // is accepted. A candidate that is no full version (0.2, 01.2.3, junk or empty) is never newer,
  // so a garbled answer cannot trigger an update.
  const struct {
    std::string_view candidate, current;
    bool newer;
  } cases[] = {
      {"0.1.26", "0.1.25", true},      {"0.2.0", "0.1.25", true},
      {"1.0.0", "0.9.99", true},       {"v0.1.26", "0.1.25", true},
      {"0.1.10", "0.1.9", true},       {"0.1.25", "0.1.25", false},
      {"0.1.24", "0.1.25", false},     {"0.1.25+b7", "0.1.25", false},
      {"0.1.26-rc.1", "0.1.25", true}, {"0.1.25-rc.1", "0.1.25", false},
      {"0.1.25", "0.1.25-rc.1", true}, {"0.1.25-rc.10", "0.1.25-rc.9", true},
      {"0.1.25-rc", "0.1.25-1", true}, {"0.1.25-rc.1.x", "0.1.25-rc.1", true},
      {"0.2", "0.1.25", false},        {"01.2.3", "0.1.25", false},
      {"junk", "0.1.25", false},       {"", "0.1.25", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " after " << c.current;
}

TEST(SelfUpdate, EndpointsAreFilledForThisPlatform) {
  // A default address stands for the agent on its usual port. The agent's channel comes first in
  // the list.
  const auto channels = SelfUpdate::channels_for(AgentAddress{});
  ASSERT_EQ(channels.size(), 2u);
  // The running version travels only in the agent's query string; the maker's address comes out
  // without it. Both expected strings name linux-x86_64, so they fit a build for that platform.
  EXPECT_EQ(fill_endpoint(channels[0], "0.1.25"),
            "http://127.0.0.1:7600/updates/linux-x86_64.json?v=0.1.25");
  EXPECT_EQ(fill_endpoint(kMakerChannel, "0.1.25"),
            "https://centre.tavrin.app/updates/stable/linux-x86_64.json");
}

// The recording methods lock the mutex, while the tests read the fields without it, so read them
// only after the call under test has returned.
class TextShell final : public Shell {
 public:
  std::mutex mutex;
  std::string update_text, tooltip;
  std::vector<std::string> scripts;

  void set_item_text(std::string_view id, std::string text) override {
    std::lock_guard lock(mutex);
    // Texts for other menu items are dropped, so this field holds the latest text of the update
    // item alone.
    if (id == "update") update_text = std::move(text);
  }
  void set_item_checked(std::string_view, bool) override {}
  bool set_tooltip(std::string text) override {
    std::lock_guard lock(mutex);
    tooltip = std::move(text);
    return true;
  }
  bool set_icon(const TrayIconPixels&) override { return true; }
  void show_main_window() override {}
  bool open_agent_panel(const std::string&) override { return true; }
  void run_page_script(std::string script) override {
    std::lock_guard lock(mutex);
    scripts.push_back(std::move(script));
  }
  void quit() override {}
};

// Content-Length is counted from the body's bytes, so a body with any content, even an empty one,
// is framed correctly. The reason phrase is a mere "X" because clients go by the status number.
std::string answer(unsigned status, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, type, body.size(), body);
}

// The agent offers nothing (404); the maker's channel offers `version` with an installer that
// writes "ran" into `marker` and exits with `exit_code`, signed by `signer`.
class Channels {
 public:
  // The signature covers the exact bytes of the script, so the script must be complete before it
  // is signed. The marker's path stands between single quotes in the shell script and must not
  // contain one itself.
  Channels(const fs::path& marker, int exit_code, const standins::UpdateKey& signer,
           std::string version = "0.9.0")
      : installer_(
            fmt::format("#!/bin/sh\nprintf ran > '{}'\nexit {}\n", marker.string(), exit_code)),
        signature_(standins::channel_signature(signer, installer_)),
        version_(std::move(version)) {}

  // fmt halves doubled braces, so four in the source leave two in the result: the "{{target}}"
  // placeholders that SelfUpdate fills in. The agent's address comes first, so its 404 is met
  // before the maker's channel is asked.
  std::vector<std::string> endpoints() const {
    return {
        fmt::format("http://{}/updates/{{{{target}}}}-{{{{arch}}}}.json?v={{{{current_version}}}}",
                    agent_.address_text()),
        fmt::format("http://{}/updates/stable/{{{{target}}}}-{{{{arch}}}}.json",
                    maker_.address_text())};
  }
  std::vector<CannedHttpServer::Request> maker_requests() const { return maker_.requests(); }

 private:
  // Members are initialised in this order, whatever the constructor's list says: signature_ reads
  // installer_, and the servers come last because the maker's handler reads all three strings.
  std::string installer_, signature_, version_;
  CannedHttpServer agent_{answer(404, "text/plain", "")};
  // A path ending in ".json" gets the channel's document and every other path the installer. The
  // handler uses maker_ itself for the download address, which works because it runs only on a
  // request, after the server exists.
  CannedHttpServer maker_{[this](const CannedHttpServer::Request& r) {
    if (r.target().ends_with(".json"))
      return answer(200, "application/json",
                    standins::channel_json(
                        version_, "", "http://" + maker_.address_text() + "/files/tavrin-installer",
                        signature_));
    return answer(200, "application/octet-stream", installer_);
  }};
};

struct Installation {
  int stops = 0, starts = 0, restarts = 0;
  // The hooks are given in the order stop, start, restart. They capture this object's address, so
  // it has to stay in place for as long as the SelfUpdate that holds them.
  SelfUpdate::Hooks hooks() {
    return {[this] { ++stops; }, [this] { ++starts; }, [this] { ++restarts; }};
  }
};

TEST(SelfUpdate, ASignedUpdateIsOfferedThenInstalled) {
  test_support::TempFolder dir;
  const auto key = standins::make_update_key();
  Channels channels(dir / "ran", 0, key, "0.9.0");
  TextShell shell;
  Installation done;
  SelfUpdate update(channels.endpoints(), key.public_base64(), "0.1.25", done.hooks());
  update.attach(shell);
  update.install_pending();  // nothing waits: the agent is left alone
  EXPECT_EQ(done.stops, 0);
  update.check();
  EXPECT_EQ(shell.update_text, "Restart to update to Tavrin 0.9.0");
  EXPECT_EQ(shell.tooltip, "Tavrin 0.9.0 is ready: restart to update");
  ASSERT_EQ(shell.scripts.size(), 1u);
  EXPECT_EQ(shell.scripts[0], panel_update_script("0.9.0"));
  EXPECT_EQ(update.pending_version(), "0.9.0");
  const auto asked = channels.maker_requests();
  // One check makes two requests, the channel's document and then the installer, so the download
  // is already done when the update is offered. The assertion guards the indexing below.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target(), "/updates/stable/linux-x86_64.json");
  EXPECT_EQ(asked[1][boost::beast::http::field::accept], "application/octet-stream");
  // A check while it waits changes nothing.
  update.check();
  EXPECT_EQ(channels.maker_requests().size(), 2u);
  EXPECT_EQ(shell.update_text, "Restart to update to Tavrin 0.9.0");
  update.install_pending();
  EXPECT_EQ(test_support::read_all(dir / "ran"), "ran");
  // After a successful installation the app restarts, so the start hook stays unused; it serves
  // the failed case in the next test.
  EXPECT_EQ(done.stops, 1);
  EXPECT_EQ(done.restarts, 1);
  EXPECT_EQ(done.starts, 0);
  EXPECT_EQ(update.pending_version(), std::nullopt);
}

TEST(SelfUpdate, WhatIsNeverKeptOrInstalled) {
  test_support::TempFolder dir;
  const auto key = standins::make_update_key();
  // Shared by all blocks, so update_text still holds the previous block's words until the next
  // check() replaces them.
  TextShell shell;
  {
    // Signed by another key: never kept.
    Channels channels(dir / "ran", 0, standins::make_update_key());
    Installation done;
    SelfUpdate update(channels.endpoints(), key.public_base64(), "0.1.25", done.hooks());
    update.attach(shell);
    update.check();
    EXPECT_EQ(shell.update_text,
              "Check for updates (the download failed: the update key did not sign this "
              "installer)");
    EXPECT_EQ(update.pending_version(), std::nullopt);
  }
  // This has to be checked here: the failing installer further down writes the same marker before
  // it exits.
  EXPECT_FALSE(fs::exists(dir / "ran"));
  {
    // Nothing newer.
    Channels channels(dir / "ran", 0, key, "0.1.25");
    Installation done;
    SelfUpdate update(channels.endpoints(), key.public_base64(), "0.1.25", done.hooks());
    update.attach(shell);
    update.check();
    // The channel offers exactly the running version, which is not newer, so nothing is left
    // pending.
    EXPECT_EQ(shell.update_text, "Tavrin is up to date");
  }
  {
    // An installer that fails: the agent runs again.
    Channels channels(dir / "ran", 5, key);
    Installation done;
    SelfUpdate update(channels.endpoints(), key.public_base64(), "0.1.25", done.hooks());
    update.attach(shell);
    update.check();
    update.install_pending();
    EXPECT_EQ(shell.update_text,
              "Check for updates (installing failed: the installer ended with status 5)");
    // The agent is stopped before the installer runs and started again once it has failed with 5.
    // The app is not restarted, and the failed update is no longer pending.
    EXPECT_EQ(done.stops, 1);
    EXPECT_EQ(done.starts, 1);
    EXPECT_EQ(done.restarts, 0);
    EXPECT_EQ(update.pending_version(), std::nullopt);
  }
  {
    // No channel answers.
    Installation done;
    SelfUpdate update({"http://127.0.0.1:1/none.json"}, key.public_base64(), "0.1.25",
                      done.hooks());
    update.attach(shell);
    update.check();
    // Only the beginning is compared, since the reason that follows depends on how the connection
    // failed.
    EXPECT_TRUE(shell.update_text.starts_with("Check for updates (the last try failed: "))
        << shell.update_text;
  }
}

// The maker's channel over HTTPS, trusted through SSL_CERT_FILE, when the agent offers none.
TEST(SelfUpdate, TheMakersChannelOverTls) {
  test_support::TempFolder dir;
  // Offers the running version, so a believed answer ends as "up to date" and the dummy installer
  // address and signature are not needed.
  standins::ChannelSite maker(dir / "ca.pem", [](const std::string&) {
    return standins::ChannelSite::Answer{
        "application/json", standins::channel_json("0.1.25", "", "https://127.0.0.1/none", "x")};
  });
  CannedHttpServer agent(answer(404, "text/plain", ""));
  const std::vector<std::string> endpoints = {
      fmt::format("http://{}/updates/{{{{target}}}}-{{{{arch}}}}.json", agent.address_text()),
      fmt::format("https://127.0.0.1:{}/updates/stable/{{{{target}}}}-{{{{arch}}}}.json",
                  maker.port())};
  TextShell shell;
  SelfUpdate update(endpoints, standins::make_update_key().public_base64(), "0.1.25", {});
  update.attach(shell);
  // Without the test's certificate among the roots, the channel is not believed.
  ::setenv("SSL_CERT_FILE", (dir / "none.pem").c_str(), 1);
  update.check();
  EXPECT_TRUE(shell.update_text.starts_with("Check for updates (the last try failed: "))
      << shell.update_text;
  ::setenv("SSL_CERT_FILE", maker.ca_file().c_str(), 1);
  // The same SelfUpdate now succeeds, which shows that the certificate file is looked up for each
  // check and not fixed at construction.
  update.check();
  EXPECT_EQ(shell.update_text, "Tavrin is up to date");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tavrin::desktop::core
