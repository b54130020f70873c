// The app's menu and status loop against a scripted agent, with a shell and a start-at-login that
// record what they are asked; the start page's policy; the agent supervisor's log and its stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "tavrin/desktop/core/app.hpp"
#include "tavrin/desktop/core/panel.hpp"
#include "tavrin/desktop/core/settings.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::desktop::core {
namespace {

namespace fs = std::filesystem;
using test_support::CannedHttpServer;

// Tests the app from the outside: a canned HTTP server or a shell script plays the agent, and two
// fakes record what the app asks of the desktop. The App tests call status_pass() themselves in
// place of a timer, then compare the recorded texts, checks and counts. Menu events can finish on
// other threads, so such results are polled for with a time limit, and the recorded texts are
// locked. The later tests cover the start page's policy and the starting, logging and stopping of
// real child processes.
class RecordingShell final : public Shell {
 public:
  std::mutex mutex;
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> checks;
  std::string tooltip;
  int icons = 0, shows = 0, quits = 0;
  std::vector<std::string> opened;
  std::vector<std::string> page_states;
  // Stands for whether the desktop has a tray. When false, set_tooltip() and set_icon() report
  // failure and the last tooltip stays.
  bool tray = true;

  void set_item_text(std::string_view id, std::string text) override {
    std::lock_guard lock(mutex);
    texts[std::string(id)] = std::move(text);
  }
  void set_item_checked(std::string_view id, bool checked) override {
    std::lock_guard lock(mutex);
    checks[std::string(id)] = checked;
  }
  bool set_tooltip(std::string text) override {
    std::lock_guard lock(mutex);
    if (tray) tooltip = std::move(text);
    return tray;
  }
  bool set_icon(const TrayIconPixels&) override {
    std::lock_guard lock(mutex);
    ++icons;
    return tray;
  }
  void show_main_window() override { ++shows; }
  bool open_agent_panel(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  void quit() override { ++quits; }
  void set_start_page_state(std::string script) override {
    std::lock_guard lock(mutex);
    page_states.push_back(std::move(script));
  }
};

// Starts as known and not registered. enables counts the registrations, so a test can tell a
// repeated one from a state that was merely kept.
class FakeLogin final : public StartAtLogin {
 public:
  std::optional<bool> state = false;
  int enables = 0;
  std::optional<bool> registered() override { return state; }
  bool enable() override {
    ++enables;
    state = true;
    return true;
  }
  bool disable() override {
    state = false;
    return true;
  }
};

// Makes a key of 32 equal bytes, so different numbers give different devices.
v1::NodeId member_id(std::uint8_t b) {
  return v1::NodeId{.ed25519_public_key = tavrin::Bytes(32, b)};
}

// One device, which is also the answering one, with half of its 1000 bytes shared. Without member
// the cluster id stays unset, which the tray reads as belonging to no cluster.
std::string cluster_answer(bool paused, bool member = true) {
  v1::GetClusterResponse r;
  auto& s = r.cluster.ensure();
  if (member) s.id = v1::ClusterId{.ed25519_public_key = tavrin::Bytes(32, 9)};
  s.this_node = member_id(1);
  v1::DeviceInfo d;
  d.id = member_id(1);
  d.name = "desk";
  d.cpu_cores = 3;
  d.memory_total_bytes = 1000;
  d.budget = v1::Budget{.memory_bytes = 500, .cpu_cores = 2, .paused = paused};
  s.devices.push_back(d);
  const auto bytes = r.encode_to_bytes();
  return test_support::http_answer(200, "application/proto",
                                   std::string(bytes.begin(), bytes.end()));
}

TEST(App, TheMenuRegistersStartAtLoginOnceAndKeepsTheUsersChoice) {
  test_support::TempFolder tmp;
  FakeLogin login;
  AppFolders folders{.data = tmp / "data"};
  {
    App app(AgentAddress{}, folders, login);
    const auto menu = app.build_menu();
    std::vector<std::string> ids;
    for (const auto& item : menu) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "pause", "share", "", "login", "update",
                                             "presence", "version", "quit"}));
    EXPECT_EQ(menu[2].children.size(), 3u);
    EXPECT_EQ(menu[2].children[1].id, "share-1");
    EXPECT_EQ(menu[2].children[1].text, "Half");
    // The fake began unregistered, so the check mark shows that building the menu registered it.
    EXPECT_TRUE(menu[4].checked);
    EXPECT_EQ(menu[7].text, "Tavrin 0.1.25");
    EXPECT_FALSE(menu[7].enabled);
    EXPECT_EQ(menu[8].text, "Quit Tavrin");
    // This marker in the data folder outlives the App object.
    EXPECT_TRUE(fs::exists(tmp / "data/start-at-login.set"));
  }
  // The user switched it off; a later start leaves it off.
  login.state = false;
  // Uses the same data folder as the first App, so it finds the marker there.
  App again(AgentAddress{}, folders, login);
  const auto menu = again.build_menu();
  // Still the one registration made by the first App.
  EXPECT_EQ(login.enables, 1);
  EXPECT_FALSE(menu[4].checked);
}

TEST(App, TheStatusLoopAndTheMenuDriveTheTrayAndTheAgentsBudget) {
  std::mutex mutex;
  bool paused = false;
  CannedHttpServer agent([&](const CannedHttpServer::Request& r) {
    std::lock_guard lock(mutex);
    if (r.target().ends_with("/SetBudget")) {
      // The scripted agent flips its state on any budget it is sent and does not read the body;
      // the body is checked separately below.
      paused = !paused;
      return test_support::http_answer(200, "application/proto", "");
    }
    return cluster_answer(paused);
  });
  FakeLogin login;
  RecordingShell shell;
  App app(AgentAddress::from_setting(agent.address_text()), AppFolders{}, login);
  app.attach(shell);
  // Before the first answer there is no budget to send.
  app.handle_menu_event("pause");
  app.handle_menu_event("share-0");
  // Nothing is expected to arrive, so there is no event to wait for; the pause gives a wrongly
  // sent request time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(agent.requests().empty());
  app.status_pass();
  // The cluster has this one device, so the line counts no others.
  EXPECT_EQ(shell.tooltip, "Tavrin on desk: Ready");
  EXPECT_EQ(shell.texts["pause"], "Pause sharing");
  // 500 of 1000 bytes is a share of 0.5, which is the level called "Half".
  EXPECT_TRUE(shell.checks["share-1"]);
  EXPECT_FALSE(shell.checks["share-0"]);
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"http://" + agent.address_text() + "/"}));
  EXPECT_EQ(shell.icons, 1);
  app.status_pass();
  EXPECT_EQ(shell.icons, 1) << "the same picture is not drawn again";

  app.handle_menu_event("pause");
  // Two status passes and the budget change make three requests. The change is sent in the
  // background, so this waits up to four seconds.
  for (int i = 0; i < 200 && agent.requests().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  app.status_pass();
  EXPECT_EQ(shell.tooltip, "Tavrin on desk: Sharing is paused");
  EXPECT_EQ(shell.texts["pause"], "Resume sharing");
  EXPECT_EQ(shell.icons, 2);
  EXPECT_EQ(shell.opened.size(), 1u) << "the panel opens once";

  // "Half" of 3 cores and 1000 bytes.
  const auto before = agent.requests().size();
  app.handle_menu_event("share-1");
  // The menu has the levels 0 to 2. An index past them and a missing one must both send nothing.
  app.handle_menu_event("share-3");
  app.handle_menu_event("share-");
  for (int i = 0; i < 200 && agent.requests().size() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), before + 1);
  const auto& body = requests.back().body();
  auto sent = v1::SetBudgetRequest::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(sent);
  // 1000 x 0.5 is 500 bytes, and 3 x 0.5 is 1.5 cores, rounded to 2.
  EXPECT_EQ(sent->budget->memory_bytes, 500u);
  EXPECT_EQ(sent->budget->cpu_cores, 2u);
  // Choosing a share must not end the pause: the flag is carried over from the last status.
  EXPECT_TRUE(sent->budget->paused);

  // build_menu() was not called here, so the fake is still unregistered and the first click
  // switches it on.
  app.handle_menu_event("login");
  EXPECT_EQ(login.state, true);
  EXPECT_TRUE(shell.checks["login"]);
  app.handle_menu_event("login");
  EXPECT_FALSE(shell.checks["login"]);
  app.handle_menu_event("open");
  app.handle_tray_click();
  EXPECT_EQ(shell.shows, 2);
  app.handle_menu_event("update");
  // The presence request runs on a thread of its own; with no verifier set it cannot ask.
  app.handle_menu_event("presence");
  // AppFolders{} names no program folder, so no default verifier exists. The text also depends on
  // the verifier's environment variable being unset where the tests run.
  const std::string cannot = "Cannot ask here: the presence verifier is not here: none is set";
  auto presence_text = [&] {
    std::lock_guard lock(shell.mutex);
    return shell.texts["presence"];
  };
  // Allows up to 30 seconds, as the text is set from another thread; the check after the loop
  // reports a timeout.
  for (int i = 0; i < 1500 && presence_text() != cannot; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presence_text(), cannot);
  app.handle_menu_event("quit");
  EXPECT_EQ(shell.quits, 1);
}

TEST(App, AnAgentThatDoesNotAnswerChangesOnlyTheTooltip) {
  test_support::RefusingPort refusing;
  FakeLogin login;
  RecordingShell shell;
  App app(AgentAddress::from_setting("127.0.0.1:" + std::to_string(refusing.port())), AppFolders{},
          login);
  app.attach(shell);
  app.status_pass();
  // 111 is the number Linux gives a refused connection.
  EXPECT_EQ(shell.tooltip, "Tavrin: the agent does not answer (Connection refused (os error 111))");
  // With no answer there is no status, so the menu keeps its texts and no icon is drawn or panel
  // opened.
  EXPECT_TRUE(shell.texts.empty());
  EXPECT_EQ(shell.icons, 0);
  EXPECT_TRUE(shell.opened.empty());
}

// Runs status passes until `done` holds, at most ten seconds.
bool passes_until(App& app, const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    // The pass comes before the question, so done sees the state that this pass left behind.
    app.status_pass();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(App, WhileTheAgentItStartedComesUpTheTooltipSaysStartingNotThatItDoesNotAnswer) {
  std::mutex mutex;
  bool up = false;
  CannedHttpServer agent([&](const CannedHttpServer::Request&) {
    std::lock_guard lock(mutex);
    if (up) return cluster_answer(false);
    // An answer with an error status must count as no answer, just like a closed port.
    return test_support::http_answer(503, "text/plain", "not yet");
  });
  auto set_up = [&](bool value) {
    std::lock_guard lock(mutex);
    up = value;
  };
  test_support::TempFolder tmp;
  fs::create_directories(tmp / "agent");
  // exec keeps the process id of the script, so stopping the agent ends the sleep itself and
  // leaves no child behind.
  test_support::write_all(tmp / "agent/tavrin-node", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(tmp / "agent/tavrin-node", fs::perms::owner_all);
  FakeLogin login;
  RecordingShell shell;
  App app(AgentAddress::from_setting(agent.address_text()), AppFolders{.program = tmp.path}, login);
  app.attach(shell);
  // Only the start of the text is compared; the reason in the brackets is not what this test is
  // about.
  const std::string no_answer = "Tavrin: the agent does not answer (";
  // Started and not answering yet; then answering; then no more, though it still runs.
  app.start_agent();
  app.status_pass();
  EXPECT_EQ(shell.tooltip, "Tavrin: starting");
  set_up(true);
  app.status_pass();
  EXPECT_EQ(shell.tooltip, "Tavrin on desk: Ready");
  // Once the agent has answered, a later silence is a fault and no longer part of starting, even
  // though the process still runs.
  set_up(false);
  app.status_pass();
  EXPECT_TRUE(shell.tooltip.starts_with(no_answer)) << shell.tooltip;
  // Started again (as after an update that did not install): starting once more.
  app.at_exit();
  app.start_agent();
  app.status_pass();
  EXPECT_EQ(shell.tooltip, "Tavrin: starting");
  // Stopped: nothing of this app's is starting.
  app.at_exit();
  app.status_pass();
  EXPECT_TRUE(shell.tooltip.starts_with(no_answer)) << shell.tooltip;
}

TEST(App, ADeviceOfNoClusterSaysSoAndAFailedBudgetChangeShowsBesideItsItem) {
  std::mutex mutex;
  bool member = false;
  CannedHttpServer agent([&](const CannedHttpServer::Request& r) {
    std::lock_guard lock(mutex);
    if (r.target().ends_with("/SetBudget")) {
      // The refusal depends on the same flag as the snapshot, so the agent's two answers always
      // agree.
      if (member) return test_support::http_answer(200, "application/proto", "");
      return test_support::http_answer(
          400, "application/json",
          R"({"code":"failed_precondition","message":"this device belongs to no cluster yet"})");
    }
    return cluster_answer(false, member);
  });
  FakeLogin login;
  RecordingShell shell;
  App app(AgentAddress::from_setting(agent.address_text()), AppFolders{}, login);
  app.attach(shell);
  auto text = [&](const std::string& id) {
    std::lock_guard lock(shell.mutex);
    return shell.texts[id];
  };
  app.status_pass();
  // The device's name is known without a cluster, so it still stands in the tooltip.
  EXPECT_EQ(shell.tooltip,
            "Tavrin on desk: In no cluster yet: open Tavrin to create one or join one");
  EXPECT_EQ(text("pause"), "Pause sharing");
  EXPECT_EQ(text("share"), "Share");

  const std::string refused = "failed: this device belongs to no cluster yet";
  app.handle_menu_event("pause");
  // The refusal comes back in the background and is shown beside the item, so the test runs passes
  // until the text appears.
  EXPECT_TRUE(passes_until(app, [&] { return text("pause") == "Pause sharing (" + refused + ")"; }))
      << text("pause");
  app.handle_menu_event("share-2");
  EXPECT_TRUE(passes_until(app, [&] { return text("share") == "Share (" + refused + ")"; }))
      << text("share");
  // The failed share change must not overwrite or clear the text beside the pause item.
  EXPECT_EQ(text("pause"), "Pause sharing (" + refused + ")") << "each item keeps its own";

  // A change that goes through clears its own item's failure, and only that.
  {
    std::lock_guard lock(mutex);
    member = true;
  }
  // From here the agent accepts changes, so this one clears the failure beside "Share".
  app.handle_menu_event("share-0");
  EXPECT_TRUE(passes_until(app, [&] { return text("share") == "Share"; })) << text("share");
  EXPECT_EQ(shell.tooltip, "Tavrin on desk: Ready");
  // The earlier pause failure stays until a pause change itself succeeds, which the next step
  // shows.
  EXPECT_EQ(text("pause"), "Pause sharing (" + refused + ")");
  app.handle_menu_event("pause");
  EXPECT_TRUE(passes_until(app, [&] { return text("pause") == "Pause sharing"; })) << text("pause");
}

TEST(App, AnAgentThatDidNotStartSaysWhyInTheTooltipAndOnTheStartPage) {
  // Nothing answers at this port, so the app has to start an agent of its own.
  test_support::RefusingPort refusing;
  const AgentAddress address =
      AgentAddress::from_setting("127.0.0.1:" + std::to_string(refusing.port()));
  // {agent} and {logs} stand for folders that are known only once the case's temporary folder
  // exists; filled() puts them in.
  const struct {
    std::string name;
    std::optional<std::string> program;  // the agent program's text; none: no program
    std::string cause;
    std::string advice;
  } cases[] = {
      {"missing", std::nullopt, "cannot start {agent}/tavrin-node (No such file or directory)",
       "Install Tavrin again to put it back, then start Tavrin."},
      {"ending", "#!/bin/sh\nexit 3\n", "it ended with status 3 before it answered",
       "Its log says why: {logs}/agent.log."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder tmp;
    fs::create_directories(tmp / "agent");
    if (c.program) {
      test_support::write_all(tmp / "agent/tavrin-node", *c.program);
      fs::permissions(tmp / "agent/tavrin-node", fs::perms::owner_all);
    }
    auto filled = [&](std::string text) {
      // The agent folder is compared in its canonical form, as links in the temporary path would
      // otherwise make the texts differ.
      for (const auto& [name, value] :
           {std::pair{std::string("{agent}"), fs::weakly_canonical(tmp / "agent").string()},
            std::pair{std::string("{logs}"), (tmp / "logs").string()}})
        if (const auto at = text.find(name); at != std::string::npos)
          text.replace(at, name.size(), value);
      return text;
    };
    FakeLogin login;
    RecordingShell shell;
    App app(address, AppFolders{.logs = tmp / "logs", .program = tmp.path}, login);
    app.attach(shell);
    app.start_agent();
    const std::string tooltip = "Tavrin: the agent did not start: " + filled(c.cause);
    // The program that exits at once is noticed some time after its start, so both cases are
    // polled for.
    EXPECT_TRUE(passes_until(app, [&] { return shell.tooltip == tooltip; })) << shell.tooltip;
    // One more pass after the failure is known, to show that the page is not told again.
    app.status_pass();
    ASSERT_EQ(shell.page_states.size(), 1u) << "the page is told once";
    // The page must name the same cause as the tooltip and add the advice.
    EXPECT_EQ(shell.page_states[0],
              start_page_script(agent_failed_state(filled(c.cause), filled(c.advice), address)));
    app.at_exit();
  }
}

TEST(StartPage, ServedWithItsScriptsHashAFreshNonceAndTheAgentsAddress) {
  auto a = serve_embedded_page("/index.html", "127.0.0.1:7612");
  auto b = serve_embedded_page("/index.html", "127.0.0.1:7612");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.find(kNoncePlaceholder), std::string::npos);
  // The hash and the directives are the same in both answers, so a difference can only come from
  // the nonce.
  EXPECT_NE(a->security_policy, b->security_policy) << "each answer has a nonce of its own";
  const auto scripts = inline_scripts(a->body);
  ASSERT_EQ(scripts.size(), 1u);
  const std::string hash = script_hash_source(scripts[0]);
  EXPECT_EQ(hash.size(), 53u);
  // The hash is taken from the script as served, while the policy was built from the page before
  // filling in. A match shows that filling in left the script unchanged.
  EXPECT_NE(a->security_policy.find("script-src 'self' " + hash + ";"), std::string::npos)
      << a->security_policy;
  EXPECT_TRUE(a->security_policy.starts_with("default-src 'self'; "));
  EXPECT_NE(a->security_policy.find("; img-src 'self' data:; connect-src 'self' ipc: "
                                    "http://ipc.localhost"),
            std::string::npos);
  // Fixed hashes and a fixed nonce make the whole policy comparable: each lands at the end of its
  // own directive and the rest stays as it was.
  EXPECT_EQ(extended_policy(app_settings().security_policy, {"'sha256-x'"}, "n1"),
            "default-src 'self'; script-src 'self' 'sha256-x'; style-src 'self' 'nonce-n1'; "
            "img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_NE(a->body.find("Starting Tavrin"), std::string::npos);
  EXPECT_NE(a->body.find(">waiting for 127.0.0.1:7612</p>"), std::string::npos);
  EXPECT_EQ(a->body.find(kAgentPlaceholder), std::string::npos);
  // The page must show the address it was given and no other port.
  EXPECT_EQ(a->body.find("7600"), std::string::npos);
  EXPECT_FALSE(serve_embedded_page("/other.html", "127.0.0.1:7600"));
  EXPECT_EQ(app_settings().window("main")->width, 1240);
  // The window shows the page's own background before the page paints.
  EXPECT_NE(a->body.find("background: " + app_settings().window("main")->background + ";"),
            std::string::npos);
  // An unknown label gives a null pointer, so callers have to test for it.
  EXPECT_EQ(app_settings().window("side"), nullptr);
}

TEST(AgentSupervisor, TheLogRotatesOnlyPastSixteenMebibytes) {
  test_support::TempFolder tmp;
  auto sized = [&](std::uint64_t n) {
    // The comma creates the file first and then names it. Resizing gives it its length without 16
    // MiB being written.
    fs::resize_file((std::ofstream(tmp / "agent.log"), tmp / "agent.log"), n);
  };
  // Stands for the log of an earlier rotation, which the next one must replace.
  test_support::write_all(tmp / "agent.old.log", "older");
  sized(kLogRotateBytes);
  // A log of exactly the limit stays; one byte more moves it.
  EXPECT_FALSE(rotate_agent_log(tmp.path));
  EXPECT_EQ(fs::file_size(tmp / "agent.log"), kLogRotateBytes);
  sized(kLogRotateBytes + 1);
  EXPECT_TRUE(rotate_agent_log(tmp.path));
  EXPECT_FALSE(fs::exists(tmp / "agent.log"));
  EXPECT_EQ(fs::file_size(tmp / "agent.old.log"), kLogRotateBytes + 1);
}

TEST(AgentSupervisor, InsideTheAgentFolderByWholeComponents) {
  EXPECT_TRUE(lies_inside("/opt/t/agent/tavrin-node", "/opt/t/agent"));
  // A slash at the end of the folder must make no difference.
  EXPECT_TRUE(lies_inside("/opt/t/agent/bin/x", "/opt/t/agent/"));
  // "agent2" begins with the same characters as "agent", so a plain comparison of prefixes would
  // wrongly accept it.
  EXPECT_FALSE(lies_inside("/opt/t/agent2/tavrin-node", "/opt/t/agent"));
  // The folder does not lie inside itself.
  EXPECT_FALSE(lies_inside("/opt/t/agent", "/opt/t/agent"));
  EXPECT_FALSE(lies_inside("/opt/t/tavrin-desktop", "/opt/t/agent"));
}

// The pid a test process wrote into `file`, once it is there.
std::uint32_t pid_in(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::uint32_t pid = 0;
    // The file can exist before the shell has written the number, so an empty or zero reading
    // means trying again.
    if (in >> pid && pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached after ten seconds; the caller's assertion turns the 0 into a failure.
  return 0;
}

TEST(AgentSupervisor, TheStopEndsTheGroupAndTheFoldersLeftoversOnly) {
  test_support::TempFolder tmp;
  fs::create_directories(tmp / "agent");
  fs::create_directories(tmp / "agent2");
  // Copies of sleep, so that each process has an executable path of its own, in the agent's folder
  // or in the one beside it.
  fs::copy_file("/bin/sleep", tmp / "agent/leftover");
  fs::copy_file("/bin/sleep", tmp / "agent2/neighbour");
  // The "agent" starts one program of the folder in a session of its own (out of its group), one
  // of the folder beside it the same way, and then waits.
  const std::string script = "setsid " + (tmp / "agent/leftover").string() + " 300 & echo $! > " +
                             (tmp / "leftover.pid").string() + "; setsid " +
                             (tmp / "agent2/neighbour").string() + " 300 & echo $! > " +
                             (tmp / "neighbour.pid").string() + "; exec sleep 300";
  platform::SpawnOptions options;
  // The stop ends the agent's whole group, so the agent must not share the group of the test
  // program.
  options.own_group = true;
  options.input_closed = true;
  auto child = platform::ChildProcess::spawn("/bin/sh", {"-c", script}, options);
  ASSERT_TRUE(child);
  // $! names the setsid process, which turns into the program without changing its id, so this is
  // the id of the program itself.
  const std::uint32_t leftover = pid_in(tmp / "leftover.pid");
  const std::uint32_t neighbour = pid_in(tmp / "neighbour.pid");
  ASSERT_TRUE(leftover && neighbour);
  // Both in their own sessions, running their programs: until then a busy machine may find either
  // still in the agent's group, which the stop ends as it should.
  auto running = [](std::uint32_t pid, const fs::path& program) {
    auto exe = platform::process_executable(pid);
    // A process whose session id equals its own id leads that session, and has thus left the
    // agent's group.
    return exe && exe->filename() == program.filename() &&
           ::getsid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid);
  };
  for (int i = 0; i < 1000 && !(running(leftover, tmp / "agent/leftover") &&
                                running(neighbour, tmp / "agent2/neighbour"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  AgentSlot slot;
  slot.put(std::move(*child));
  stop_agent(slot, tmp.path);
  EXPECT_FALSE(slot.holding());
  // It had left the agent's group, so it can only have been found by the folder its program lies
  // in.
  EXPECT_FALSE(platform::process_executable(leftover)) << "the folder's leftover still runs";
  ASSERT_TRUE(platform::process_executable(neighbour)) << "the folder beside it was stopped";
  // The neighbour rightly survived the stop, so the test has to end it, or it would run on for up
  // to 300 seconds.
  platform::kill_process(neighbour);
  // An empty slot does nothing.
  stop_agent(slot, tmp.path);
}

}  // namespace
}  // namespace tavrin::desktop::core

namespace tavrin::desktop::core {
namespace {

// An agent program that writes down its arguments and environment beside itself.
void lay_out_recording_agent(const fs::path& program_folder) {
  fs::create_directories(program_folder / "agent");
  const fs::path node = program_folder / "agent/tavrin-node";
  // The environment is written under another name and then moved, so env.txt is complete as soon
  // as it exists.
  test_support::write_all(node,
                          "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
                          "env > \"$(dirname \"$0\")/env.part\"\n"
                          "mv \"$(dirname \"$0\")/env.part\" \"$(dirname \"$0\")/env.txt\"\n"
                          "echo started\n");
  fs::permissions(node, fs::perms::owner_all);
}

std::string wait_for_file(const fs::path& file) {
  // Waits at most ten seconds for the file to exist, not for its content to be finished.
  for (int i = 0; i < 500 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return test_support::read_all(file);
}

TEST(AgentSupervisor, StartsTheAgentOnlyWhenNoneAnswersWithAClusterAndLogsItsOutput) {
  test_support::TempFolder tmp;
  lay_out_recording_agent(tmp.path);
  // The expected paths are built from the canonical folder, since the agent is started by that
  // path.
  const fs::path agent = fs::weakly_canonical(tmp / "agent");
  // An agent that answers with an error counts as none: one is started beside it.
  CannedHttpServer failing(
      test_support::http_answer(500, "application/json", R"({"code":"internal","message":"no"})"));
  // The setting holds two addresses: the first becomes --api and the second --listen.
  const AgentAddress address = AgentAddress::from_setting(failing.address_text() + " 0.0.0.0:7799");
  auto child = start_agent(address, tmp.path, tmp / "logs");
  ASSERT_TRUE(child && *child);
  // The script has ended by then, so its arguments, environment and output are all written.
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ(wait_for_file(agent / "args.txt"), "serve --api " + failing.address_text() +
                                                   " --listen 0.0.0.0:7799 --panel " +
                                                   (agent / "panel").string() + "\n");
  const std::string env = wait_for_file(agent / "env.txt");
  EXPECT_NE(env.find("TAVRIN_ENGINE=" + (agent / "tavrin-engine").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("TAVRIN_LOG=" + (tmp / "logs/agent.log").string() + "\n"), std::string::npos);
  // The script's last echo went to standard output, which must end up in the log.
  EXPECT_EQ(test_support::read_all(tmp / "logs/agent.log"), "started\n");

  // A log folder that cannot be made: the agent starts without a log.
  fs::remove(agent / "env.txt");
  // A plain file stands where the parent folder would have to be, so the log folder cannot be
  // made, whatever rights the test runs with.
  test_support::write_all(tmp / "not-a-folder", "");
  child = start_agent(address, tmp.path, tmp / "not-a-folder/logs");
  ASSERT_TRUE(child && *child);
  (*child)->wait();
  // With no log there must be no variable that names one.
  EXPECT_EQ(wait_for_file(agent / "env.txt").find("TAVRIN_LOG="), std::string::npos);

  // An agent that answers with a cluster is left alone.
  v1::GetClusterResponse answer;
  // An empty cluster is enough: what counts is that the answer holds one.
  answer.cluster.ensure();
  const auto bytes = answer.encode_to_bytes();
  CannedHttpServer running(
      test_support::http_answer(200, "application/proto", std::string(bytes.begin(), bytes.end())));
  auto left =
      start_agent(AgentAddress::from_setting(running.address_text()), tmp.path, tmp / "logs");
  ASSERT_TRUE(left);
  // Success with no child inside tells "one is already running" apart from a failed start.
  EXPECT_FALSE(*left);
  // A missing program, or no folder to find it in, starts nothing and says why.
  fs::remove(agent / "tavrin-node");
  const auto missing = start_agent(address, tmp.path, tmp / "logs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot start " + (agent / "tavrin-node").string() + " (No such file or directory)");
  // Without a program folder there is no path to try, so the error is a text of its own and not
  // one from the system.
  const auto nowhere = start_agent(address, std::nullopt, tmp / "logs");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "the app's own folder, which holds the agent, is not known");
}

}  // namespace
}  // namespace tavrin::desktop::core
