// The desktop app on a desktop session (an X server and a session bus of the test's own): the tray
// as a StatusNotifierWatcher stand-in sees it, its window as xdotool and a screenshot see it, and
// the agent it starts, a real `serve`, as the process table and the control API show it.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/desktop/core/agent.hpp"
#include "tavrin/desktop/core/app.hpp"
#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/desktop/core/tray_icon.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/standins/channel_site.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/plain_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::desktop {
namespace {

// Asks the window to close as a window manager does (at the end of this file, after Xlib).
bool request_close(unsigned long window);
// Runs `start`, waits for it to map a window titled "Tavrin" and takes pictures of that window one
// after another from then until `span` has passed, each saved in `folder` as a PNG file; each
// picture's time after the mapping and its file, none when no such window was mapped within a
// minute.
std::vector<std::pair<std::chrono::milliseconds, std::filesystem::path>> frames_after_mapping(
    const std::function<void()>& start, std::chrono::milliseconds span,
    const std::filesystem::path& folder);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Program;

// Waits until `found` holds, at most `limit`, reading the programs' output meanwhile so that none
// of them blocks on a full pipe.
bool eventually(const std::function<bool()>& found, std::chrono::milliseconds limit,
                const std::vector<Program*>& programs = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto* p : programs) p->pump_now();
    if (found()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The image's bytes as the tray carries them: ARGB, rows from the top.
std::string argb_hex(const core::TrayIconPixels& rgba) {
  tavrin::Bytes argb(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return to_hex(argb);
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(agent_folder() / "panel");
    link_or_copy(TAVRIN_DESKTOP_PROGRAM, install() / "tavrin-desktop");
    link_or_copy(TAVRIN_NODE_PROGRAM, agent_folder() / "tavrin-node");
    for (const auto& engine : fs::directory_iterator(TAVRIN_ENGINE_BIN_DIR, ec_)) {
      if (engine.path().filename().string().starts_with("tavrin-engine")) {
        link_or_copy(engine.path(), agent_folder() / "tavrin-engine");
        break;
      }
    }
    test_support::write_all(agent_folder() / "panel/index.html",
                            "<!doctype html><title>Tavrin panel</title><p>the panel</p>");
    api_port_ = test_support::free_loopback_port(true);
    peer_port_ = test_support::free_loopback_port(false);
    agent_ = core::AgentAddress::from_setting(
        fmt::format("127.0.0.1:{} 127.0.0.1:{}", api_port_, peer_port_));
    ASSERT_NO_FATAL_FAILURE(start_watcher());
  }

  // The tray host: the StatusNotifierWatcher stand-in on the session bus.
  void start_watcher() {
    fs::remove(tmp_ / "watcher.port");
    watcher_.emplace("/usr/bin/python3",
                     std::vector<std::string>{TAVRIN_TRAY_WATCHER, "--port-file",
                                              (tmp_ / "watcher.port").string()},
                     test_support::inherited_env());
    ASSERT_TRUE(eventually([&] { return fs::exists(tmp_ / "watcher.port"); }, 60s, {&*watcher_}))
        << watcher_->err;
    watcher_address_ = "127.0.0.1:" + test_support::read_all(tmp_ / "watcher.port");
  }

  void TearDown() override {
    // Whatever a failed test left: the apps, then anything still running from the agent folder.
    apps_.clear();
    for (const auto& e : platform::process_table()) {
      const auto exe = platform::process_executable(e.pid);
      if (exe && core::lies_inside(*exe, fs::weakly_canonical(agent_folder())))
        platform::kill_process(e.pid);
    }
  }

  fs::path home() const { return tmp_ / "home"; }
  // The app is installed in a folder whose name a shell would have to quote.
  fs::path install() const { return tmp_ / "Tavrin's $app"; }
  fs::path agent_folder() const { return install() / "agent"; }
  fs::path node_data() const { return home() / ".local/share/tavrin"; }
  fs::path log_folder() const { return home() / ".local/state/org.tavrin.desktop/logs"; }
  fs::path autostart_entry() const {
    return home() / ".config/autostart/org.tavrin.desktop.desktop";
  }
  fs::path marker() const { return home() / ".local/share/org.tavrin.desktop/start-at-login.set"; }

  // The environment of a program of this user's session: a fresh HOME, the desktop's display and
  // bus, the agent's addresses.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (auto& e : test_support::inherited_env(home().string())) {
      if (e.starts_with("XDG_DATA_HOME=") || e.starts_with("XDG_CONFIG_HOME=") ||
          e.starts_with("XDG_STATE_HOME=") || e.starts_with("XDG_CACHE_HOME=") ||
          e.starts_with("TAVRIN_"))
        continue;
      out.push_back(e);
    }
    out.push_back(fmt::format("TAVRIN_DESKTOP_AGENT={} {}", agent_.api, agent_.peers));
    out.push_back("NO_AT_BRIDGE=1");
    out.push_back("ASAN_OPTIONS=detect_leaks=0");
    return out;
  }

  // The cluster made in the node's default data folder, as a person does before sharing.
  void create_cluster() {
    Program made(TAVRIN_NODE_PROGRAM, {"create", "--name", "home"}, env());
    ASSERT_EQ(made.finish(120s), 0) << made.err;
    test_support::keep_device_profile(node_data());
  }

  Program& start_app(std::vector<std::string> args = {}) {
    apps_.emplace_back(
        std::make_unique<Program>((install() / "tavrin-desktop").string(), std::move(args), env()));
    return *apps_.back();
  }

  nlohmann::json item() const {
    const auto reply = test_support::http_call(watcher_address_, "GET", "/item");
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  std::string tooltip() const { return item().value("tooltip", ""); }
  bool click(const std::string& label) const {
    std::string query;
    for (const char c : label) query += c == ' ' ? std::string("%20") : std::string(1, c);
    return test_support::http_call(watcher_address_, "POST", "/click?label=" + query).body ==
           "true";
  }
  bool activate() const {
    return test_support::http_call(watcher_address_, "POST", "/activate").body == "true";
  }

  // The menu entry of that label, as the tray host reads it.
  static std::optional<nlohmann::json> entry(const nlohmann::json& menu, const std::string& label) {
    for (const auto& e : menu) {
      if (e.value("label", "") == label) return e;
      if (auto found = entry(e["children"], label)) return found;
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> entry(const std::string& label) const {
    const auto j = item();
    if (!j.contains("menu")) return std::nullopt;
    return entry(j["menu"], label);
  }

  // The pids of processes whose program lies inside the agent folder.
  std::vector<std::uint32_t> agent_processes() const {
    std::vector<std::uint32_t> out;
    const fs::path folder = fs::weakly_canonical(agent_folder());
    for (const auto& e : platform::process_table()) {
      const auto exe = platform::process_executable(e.pid);
      if (exe && core::lies_inside(*exe, folder)) out.push_back(e.pid);
    }
    return out;
  }

  // The tooltips the tray shows from now on, each once in the order they came, until one ends
  // with ": Ready" or the limit passes.
  std::vector<std::string> tooltips_until_ready(Program& app, std::chrono::seconds limit) const {
    std::vector<std::string> seen;
    eventually(
        [&] {
          const std::string shown = tooltip();
          if (!shown.empty() && (seen.empty() || seen.back() != shown)) seen.push_back(shown);
          return shown.ends_with(": Ready");
        },
        limit, {&app});
    return seen;
  }

  // Visible windows titled "Tavrin", as xdotool finds them.
  std::string visible_windows() const {
    Program search("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Tavrin$"},
                   test_support::inherited_env());
    search.finish(30s);
    return search.out;
  }

  std::vector<std::string> with_panel_standins() const;
  void replace_agent(const std::string& script) const;
  fs::path screenshot(const std::string& name) const;
  bool page_at_rest(const std::string& name) const;
  // The visible window titled "Tavrin", once there is one; 0 when none came.
  unsigned long shown_window(Program& app) const {
    if (!eventually([&] { return !visible_windows().empty(); }, 60s, {&app})) return 0;
    return std::stoul(visible_windows());
  }
  // A key, pressed and released as a person does, on the window that has the focus.
  static bool press(unsigned long window, const std::string& key) {
    Program focus("/usr/bin/xdotool", {"windowfocus", "--sync", std::to_string(window)},
                  test_support::inherited_env());
    if (focus.finish(30s) != 0) return false;
    Program typed("/usr/bin/xdotool", {"key", key}, test_support::inherited_env());
    return typed.finish(30s) == 0;
  }
  // The window's icon as the window manager reads it (_NET_WM_ICON): each picture's side and its
  // pixels as ARGB words.
  static std::vector<std::pair<int, std::vector<unsigned long>>> window_icon(unsigned long window);
  // The label of the update item, whatever stage it shows.
  std::string update_label() const {
    const auto j = item();
    for (const auto& e : j.value("menu", nlohmann::json::array())) {
      const std::string label = e.value("label", "");
      for (const char* stage : {"Check for updates", "Looking for an update", "Downloading ",
                                "Restart to update", "Tavrin is up to date"})
        if (label.starts_with(stage)) return label;
    }
    return {};
  }

  core::CallResult<v1::ClusterSnapshot> cluster() const { return core::get_cluster(agent_); }
  const v1::DeviceInfo* this_device(const v1::ClusterSnapshot& s) const {
    for (const auto& d : s.devices)
      if (d.id.value_or_default() == s.this_node.value_or_default()) return &d;
    return nullptr;
  }

  test_support::TempFolder tmp_;
  std::error_code ec_;
  unsigned short api_port_ = 0, peer_port_ = 0;
  core::AgentAddress agent_;
  std::optional<Program> watcher_;
  std::string watcher_address_;
  std::vector<std::unique_ptr<Program>> apps_;
};

// The processes whose parent is `pid`, each with its name and its state as the system shows it
// ("Z" for one that ended and was not reaped).
struct Child {
  std::uint32_t pid;
  std::string name, state;
};
std::vector<Child> children_of(std::uint32_t pid) {
  std::vector<Child> out;
  for (const auto& e : platform::process_table()) {
    if (e.parent != pid) continue;
    std::istringstream status(
        test_support::read_all(fs::path("/proc") / std::to_string(e.pid) / "status"));
    std::string state;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State:")) {
        std::istringstream words(line.substr(6));
        words >> state;
      }
    out.push_back({e.pid, e.name, state});
  }
  return out;
}

std::string listed(const std::vector<Child>& children) {
  std::string out;
  for (const auto& c : children) out += fmt::format("{} {} {}\n", c.pid, c.name, c.state);
  return out;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string environment_of(std::uint32_t pid) {
  std::string raw = test_support::read_all(fs::path("/proc") / std::to_string(pid) / "environ");
  for (auto& c : raw)
    if (c == '\0') c = '\n';
  return raw;
}

TEST_F(Desktop, AFirstStartRunsTheAgentAndTheTrayPausesSharesAndSwitchesStartAtLogin) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  // A log of exactly 16 MiB stays where it is.
  fs::create_directories(log_folder());
  fs::resize_file((std::ofstream(log_folder() / "agent.log"), log_folder() / "agent.log"),
                  core::kLogRotateBytes);
  Program& app = start_app({"--hidden"});
  ASSERT_TRUE(eventually([&] { return item().value("registered", false); }, 120s, {&app}))
      << app.err;
  std::string name;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = cluster();
        if (!s || !this_device(*s)) return false;
        name = this_device(*s)->name;
        return tooltip() == "Tavrin on " + name + ": Ready";
      },
      180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  const auto j = item();
  EXPECT_EQ(j["id"], "tavrin");
  EXPECT_FALSE(j["item_is_menu"].get<bool>());
  EXPECT_EQ(j["pixmaps"][0]["argb"], argb_hex(core::render_tray_icon(0, false)));

  // The agent: `serve` with the addresses, the panel and the engine of the agent folder, its
  // output in the log.
  const auto agents = agent_processes();
  ASSERT_EQ(agents.size(), 1u);
  const auto args = platform::process_command_line(agents[0]);
  const fs::path folder = fs::weakly_canonical(agent_folder());
  EXPECT_EQ(args, (std::vector<std::string>{(folder / "tavrin-node").string(), "serve", "--api",
                                            agent_.api, "--listen", agent_.peers, "--panel",
                                            (folder / "panel").string()}));
  const std::string environment = environment_of(agents[0]);
  EXPECT_NE(environment.find("\nTAVRIN_ENGINE=" + (folder / "tavrin-engine").string() + "\n"),
            std::string::npos);
  EXPECT_NE(environment.find("\nTAVRIN_LOG=" + (log_folder() / "agent.log").string() + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(log_folder() / "agent.old.log"));
  EXPECT_GT(fs::file_size(log_folder() / "agent.log"), core::kLogRotateBytes);

  // Start at login: registered once, with the quoted program and "--hidden".
  EXPECT_TRUE(fs::exists(marker()));
  const std::string entry_text = test_support::read_all(autostart_entry());
  EXPECT_NE(entry_text.find("/Tavrin's \\\\$app/tavrin-desktop\" --hidden\n"), std::string::npos)
      << entry_text;
  EXPECT_EQ(entry("Start at login")->value("toggle-state", -1), 1);

  // Pause: the budget, the item's text, the tooltip and the grey picture.
  ASSERT_TRUE(click("Pause sharing"));
  ASSERT_TRUE(eventually(
      [&] {
        auto s = cluster();
        return s && this_device(*s) && this_device(*s)->budget.value_or_default().paused &&
               tooltip() == "Tavrin on " + name + ": Sharing is paused" &&
               entry("Resume sharing").has_value();
      },
      60s, {&app}))
      << tooltip();
  ASSERT_TRUE(eventually(
      [&] { return item()["pixmaps"][0]["argb"] == argb_hex(core::render_tray_icon(0, true)); },
      30s, {&app}));

  // Half: the device's memory and cores halved, and "Half" checked.
  auto before = cluster();
  ASSERT_TRUE(before);
  const v1::DeviceInfo device = *this_device(*before);
  ASSERT_TRUE(click("Half"));
  const std::uint64_t memory = device.memory_total_bytes / 2;
  const std::uint32_t cores = std::max<std::uint32_t>(1, (device.cpu_cores + 1) / 2);
  ASSERT_TRUE(eventually(
      [&] {
        auto s = cluster();
        if (!s || !this_device(*s)) return false;
        const auto b = this_device(*s)->budget.value_or_default();
        return b.memory_bytes == memory && b.cpu_cores == cores && b.paused && entry("Half") &&
               entry("Half")->value("toggle-state", -1) == 1 &&
               entry("A quarter")->value("toggle-state", -1) == 0;
      },
      60s, {&app}))
      << item().dump();

  // "login" switches the entry off and on again.
  ASSERT_TRUE(click("Start at login"));
  ASSERT_TRUE(eventually(
      [&] {
        return !fs::exists(autostart_entry()) &&
               entry("Start at login")->value("toggle-state", -1) == 0;
      },
      30s, {&app}));
  ASSERT_TRUE(click("Start at login"));
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(autostart_entry()) &&
               entry("Start at login")->value("toggle-state", -1) == 1;
      },
      30s, {&app}));

  // A second start hands over and ends with 0; the first shows its window. "--version" answers
  // while the app runs.
  EXPECT_TRUE(visible_windows().empty());
  Program second((install() / "tavrin-desktop").string(), {"--hidden"}, env());
  EXPECT_EQ(second.finish(60s), 0) << second.err;
  EXPECT_TRUE(eventually([&] { return !visible_windows().empty(); }, 30s, {&app}));
  Program version((install() / "tavrin-desktop").string(), {"--hidden", "--version"}, env());
  EXPECT_EQ(version.finish(30s), 0);
  EXPECT_EQ(version.out, "Tavrin 0.1.25\n");

  // Quit: the app ends with 0 and nothing runs from the agent folder.
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
  EXPECT_FALSE(cluster());
}

TEST_F(Desktop, AKilledAgentTurnsTheTooltipAndTheIconShowsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  // One byte over 16 MiB: set aside at the start, and a new log begins.
  fs::create_directories(log_folder());
  test_support::write_all(log_folder() / "agent.old.log", "older");
  fs::resize_file((std::ofstream(log_folder() / "agent.log"), log_folder() / "agent.log"),
                  core::kLogRotateBytes + 1);
  Program& app = start_app({"--hidden"});
  ASSERT_TRUE(eventually([&] { return tooltip().ends_with(": Ready"); }, 180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  EXPECT_EQ(fs::file_size(log_folder() / "agent.old.log"), core::kLogRotateBytes + 1);
  EXPECT_LT(fs::file_size(log_folder() / "agent.log"), core::kLogRotateBytes);

  // A left click on the icon shows the window; closing it hides it, and "Open Tavrin" shows the
  // same window again.
  EXPECT_TRUE(visible_windows().empty());
  ASSERT_TRUE(activate());
  ASSERT_TRUE(eventually([&] { return !visible_windows().empty(); }, 30s, {&app}));
  const std::string window = visible_windows();
  ASSERT_TRUE(request_close(std::stoul(window)));
  EXPECT_TRUE(eventually([&] { return visible_windows().empty(); }, 30s, {&app}));
  EXPECT_TRUE(app.running());
  ASSERT_TRUE(click("Open Tavrin"));
  EXPECT_TRUE(eventually([&] { return visible_windows() == window; }, 30s, {&app}));

  const auto agents = agent_processes();
  ASSERT_EQ(agents.size(), 1u);
  ::kill(static_cast<pid_t>(agents[0]), SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        return tooltip() == "Tavrin: the agent does not answer (Connection refused (os error 111))";
      },
      30s, {&app}))
      << tooltip();
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

TEST_F(Desktop, AnAgentAlreadyAnsweringIsNeitherStartedNorStopped) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  Program agent(TAVRIN_NODE_PROGRAM, {"serve", "--api", agent_.api, "--listen", agent_.peers},
                env());
  ASSERT_TRUE(agent.wait_for(" members. This device is", 180s)) << agent.err;
  Program& app = start_app({"--hidden"});
  ASSERT_TRUE(eventually([&] { return tooltip().ends_with(": Ready"); }, 180s, {&app, &agent}))
      << tooltip() << "\n"
      << app.err;
  EXPECT_TRUE(agent_processes().empty());
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent.running());
  EXPECT_TRUE(cluster());
}

// The screenshot's share of pixels of exactly each colour.
std::vector<double> colour_shares(const fs::path& png, const std::vector<std::uint32_t>& colours) {
  std::vector<double> out(colours.size(), 0);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return out;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), n = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* px = p + y * stride + x * n;
      const std::uint32_t rgb = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
      for (std::size_t i = 0; i < colours.size(); ++i)
        if (rgb == colours[i]) out[i] += 1.0 / (static_cast<double>(w) * h);
    }
  g_object_unref(pixbuf);
  return out;
}

// The agent program in the agent folder made a script of that text (the folder's programs are
// links to the built ones: the link goes first).
void Desktop::replace_agent(const std::string& script) const {
  fs::remove(agent_folder() / "tavrin-node");
  test_support::write_all(agent_folder() / "tavrin-node", script);
  fs::permissions(agent_folder() / "tavrin-node", fs::perms::owner_all);
}

// A screenshot of the whole screen, kept beside the test's others under that name.
fs::path Desktop::screenshot(const std::string& name) const {
  const fs::path shot = fs::path(TAVRIN_BINARY_DIR) / "tests/system/desktop" / name;
  Program import("/usr/bin/import", {"-window", "root", shot.string()},
                 test_support::inherited_env());
  if (import.finish(60s) != 0) fs::remove(shot);
  return shot;
}

// The picture's pixels, row by row; empty when it does not read.
std::string pixels_of(const fs::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return {};
  GBytes* bytes = gdk_pixbuf_read_pixel_bytes(pixbuf);
  gsize size = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(p ? p : "", p ? size : 0);
  g_bytes_unref(bytes);
  g_object_unref(pixbuf);
  return out;
}

// The start page at rest in one of its later states: two screenshots a second apart are the same
// (the page's field and mark stand still), and each is mostly the page's background with the
// mark's light and gold parts in it (no blank window).
bool Desktop::page_at_rest(const std::string& name) const {
  const fs::path first = screenshot(name + ".first.png");
  std::this_thread::sleep_for(1s);
  const fs::path second = screenshot(name);
  const auto shares = colour_shares(second, {0x080809, 0xf4f4f6, 0xf2c156});
  const std::string a = pixels_of(first);
  fs::remove(first);
  return !a.empty() && a == pixels_of(second) && shares[0] > 0.3 && shares[1] > 0 && shares[2] > 0;
}

TEST_F(Desktop, WhileTheAgentHoldsItsAnswerTheWindowShowsTheStartPage) {
  // A listener that takes the connection and never answers; the agent program starts and answers
  // nothing either.
  replace_agent("#!/bin/sh\nexec sleep 600\n");
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(
      io, {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(api_port_)});
  std::vector<asio::ip::tcp::socket> held;
  std::atomic<bool> done{false};
  std::thread holder([&] {
    while (!done) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code e;
      acceptor.accept(s, e);
      if (!e) held.push_back(std::move(s));
    }
  });
  Program& app = start_app();
  ASSERT_TRUE(eventually([&] { return item().value("registered", false); }, 120s, {&app}))
      << app.err;
  EXPECT_EQ(tooltip(), "Tavrin: starting");
  ASSERT_TRUE(eventually([&] { return !visible_windows().empty(); }, 60s, {&app}));
  // The page draws its field, its mark and its words: a screenshot of the window is mostly the
  // page's background, with the mark's light and gold parts in it.
  const fs::path shot = fs::path(TAVRIN_BINARY_DIR) / "tests/system/desktop/start-page.png";
  std::vector<double> shares;
  ASSERT_TRUE(eventually(
      [&] {
        Program import("/usr/bin/import", {"-window", "root", shot.string()},
                       test_support::inherited_env());
        if (import.finish(60s) != 0) return false;
        shares = colour_shares(shot, {0x080809, 0xf4f4f6, 0xf2c156});
        return shares[0] > 0.3 && shares[1] > 0 && shares[2] > 0;
      },
      60s, {&app}))
      << "background " << shares[0] << ", mark " << shares[1] << ", gold " << shares[2];
  EXPECT_TRUE(agent_processes().empty());
  // The status loop's first call waits out its receive limit.
  EXPECT_TRUE(eventually(
      [&] {
        return tooltip() ==
               "Tavrin: the agent does not answer (Connection timed out (os error 110))";
      },
      90s, {&app}))
      << tooltip();
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  done = true;
  boost::system::error_code e;
  asio::ip::tcp::socket wake(io);
  wake.connect(acceptor.local_endpoint(), e);
  holder.join();
}

// The share of the picture's pixels that are light: each channel at 0xe0 or above.
double light_share(const fs::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return 1;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), n = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  double light = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* px = p + y * stride + x * n;
      if (px[0] >= 0xe0 && px[1] >= 0xe0 && px[2] >= 0xe0) light += 1;
    }
  g_object_unref(pixbuf);
  return light / (static_cast<double>(w) * h);
}

TEST_F(Desktop, TheWindowIsThePagesDarkGroundFromItsFirstFrameWithNoLightFlash) {
  // The agent starts and never answers: the window keeps the start page.
  replace_agent("#!/bin/sh\nexec sleep 600\n");
  const auto frames = frames_after_mapping([&] { start_app(); }, 2000ms, tmp_.path);
  ASSERT_FALSE(frames.empty()) << (apps_.empty() ? std::string() : apps_.back()->err);
  // Until its first drawing the window shows what lay beneath it, the black screen.
  std::size_t first = 0;
  while (first < frames.size() && colour_shares(frames[first].second, {0x000000})[0] > 0.99)
    ++first;
  ASSERT_LT(first, frames.size()) << "the window was not drawn in its first 2 s";
  fs::copy_file(frames[first].second,
                fs::path(TAVRIN_BINARY_DIR) / "tests/system/desktop/first-frame.png",
                fs::copy_options::overwrite_existing);
  fs::copy_file(frames.back().second,
                fs::path(TAVRIN_BINARY_DIR) / "tests/system/desktop/first-frame-last.png",
                fs::copy_options::overwrite_existing);
  // The first frame is the page's background all over, before the page paints; no later one
  // flashes light (the page, once painted, shows light only in its small mark).
  EXPECT_GT(colour_shares(frames[first].second, {0x080809})[0], 0.9)
      << "first drawn " << frames[first].first.count() << " ms after mapping";
  for (std::size_t i = first; i < frames.size(); ++i)
    EXPECT_LT(light_share(frames[i].second), 0.02) << frames[i].first.count() << " ms";
  Program& app = *apps_.back();
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
}

TEST_F(Desktop, AnAgentThatDoesNotStartIsToldWithItsCauseOnTheStartPageAndInTheTooltip) {
  const fs::path folder = fs::weakly_canonical(agent_folder());
  const struct {
    std::string name;
    bool program;     // the agent program is there
    bool port_taken;  // another program listens on the agent's port and answers nothing
    std::string tooltip;
  } cases[] = {
      // The agent cannot take its port and ends at once.
      {"port-taken", true, true,
       "Tavrin: the agent did not start: it ended with status 1 before it answered"},
      {"missing", false, false,
       "Tavrin: the agent did not start: cannot start " + (folder / "tavrin-node").string() +
           " (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.program) fs::remove(agent_folder() / "tavrin-node");
    namespace asio = boost::asio;
    asio::io_context io;
    std::optional<asio::ip::tcp::acceptor> taken;
    if (c.port_taken)
      taken.emplace(io, asio::ip::tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"),
                                                static_cast<unsigned short>(api_port_)});
    Program& app = start_app();
    ASSERT_TRUE(eventually([&] { return tooltip() == c.tooltip; }, 120s, {&app}))
        << tooltip() << "\n"
        << app.err;
    // Written just before the tooltip changed, it may still be on its way through the pipe.
    EXPECT_TRUE(eventually(
        [&] { return app.err.find("tavrin: the agent did not start: ") != std::string::npos; }, 10s,
        {&app}))
        << app.err;
    if (c.port_taken)
      EXPECT_NE(test_support::read_all(log_folder() / "agent.log").find("Address already in use"),
                std::string::npos);
    ASSERT_NE(shown_window(app), 0u);
    EXPECT_TRUE(
        eventually([&] { return page_at_rest("start-failed-" + c.name + ".png"); }, 60s, {&app}));
    EXPECT_TRUE(agent_processes().empty());
    ASSERT_TRUE(click("Quit Tavrin"));
    EXPECT_EQ(app.finish(120s), 0) << app.err;
    apps_.clear();
  }
}

TEST_F(Desktop, AnAgentWithoutAPanelShowsTheAppsOwnPageSayingSoInPlaceOfABlankWindow) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  fs::remove_all(agent_folder() / "panel");
  Program& app = start_app();
  ASSERT_TRUE(eventually([&] { return tooltip().ends_with(": Ready"); }, 180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  EXPECT_EQ(test_support::http_call(agent_.api, "GET", "/").status, 404);
  ASSERT_NE(shown_window(app), 0u);
  EXPECT_TRUE(eventually([&] { return page_at_rest("no-panel.png"); }, 90s, {&app}));
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
}

TEST_F(Desktop, ADeviceOfNoClusterSaysSoAndItsFailedBudgetChangesShowBesideTheirItems) {
  Program& app = start_app({"--hidden"});
  std::string name;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = cluster();
        if (!s || !this_device(*s)) return false;
        name = this_device(*s)->name;
        return tooltip() ==
               "Tavrin on " + name + ": In no cluster yet: open Tavrin to create one or join one";
      },
      180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  const struct {
    std::string click, shown;
  } cases[] = {
      {"Pause sharing", "Pause sharing (failed: this device belongs to no cluster yet)"},
      {"Half", "Share (failed: this device belongs to no cluster yet)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(click(c.click)) << c.click;
    EXPECT_TRUE(eventually([&] { return entry(c.shown).has_value(); }, 60s, {&app}))
        << item().dump();
  }
  // Each keeps its own, and the status loop leaves them.
  std::this_thread::sleep_for(core::kStatusPeriod * 2);
  for (const auto& c : cases) EXPECT_TRUE(entry(c.shown).has_value()) << c.shown;
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

TEST_F(Desktop, WithoutATrayHostTheWindowShowsItselfSaysSoAndQuitsFromTheWindow) {
  // A desktop with no tray host, as a stock GNOME session: the app started at login shows its
  // window after a few seconds, with the notice and its Quit button.
  watcher_.reset();
  Program& app = start_app({"--hidden"});
  const unsigned long window = shown_window(app);
  ASSERT_NE(window, 0u) << app.err;
  std::this_thread::sleep_for(2s);
  screenshot("no-tray.png");
  // Closing it keeps it (a window manager would minimize it): nothing else would bring it back.
  ASSERT_TRUE(request_close(window));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(visible_windows(), std::to_string(window) + "\n");

  // A tray host that comes later takes over: the icon registers, and closing hides the window.
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_TRUE(eventually([&] { return item().value("registered", false); }, 60s, {&app}));
  ASSERT_TRUE(eventually(
      [&] {
        request_close(window);
        std::this_thread::sleep_for(500ms);
        return visible_windows().empty();
      },
      60s, {&app}));
  // It leaves again: the window comes back with the notice, and Alt+Q (its Quit button) ends the
  // app and its agent.
  watcher_.reset();
  ASSERT_TRUE(
      eventually([&] { return visible_windows() == std::to_string(window) + "\n"; }, 60s, {&app}));
  EXPECT_TRUE(eventually([&] { return !agent_processes().empty(); }, 60s, {&app}));
  ASSERT_TRUE(press(window, "alt+q"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

// The lines the xdg-open stand-in recorded: each call's argument count and first argument.
std::vector<std::string> opened_lines(const fs::path& home) {
  std::vector<std::string> out;
  std::istringstream in(test_support::read_all(home / "opened"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The panel stand-in's pages in the agent folder; the environment with the xdg-open stand-in first
// on PATH and the verifier stand-in as the presence verifier.
std::vector<std::string> Desktop::with_panel_standins() const {
  const fs::path standins = fs::path(TAVRIN_SOURCE_DIR) / "tests/standins";
  for (const auto& page : fs::directory_iterator(standins / "panel"))
    fs::copy_file(page.path(), agent_folder() / "panel" / page.path().filename(),
                  fs::copy_options::overwrite_existing);
  auto environment = env();
  for (auto& e : environment)
    if (e.starts_with("PATH="))
      e = "PATH=" + (standins / "desktop-open").string() + ":" + e.substr(5);
  environment.push_back("TAVRIN_PRESENCE_VERIFIER=" +
                        (standins / "desktop-verify/verify").string());
  return environment;
}

TEST_F(Desktop, ThePanelKeepsItsPagesSendsLinksOutSavesDownloadsAndConfirmsPresence) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  // The panel stand-in's pages in the agent folder; the Downloads folder of user-dirs.dirs, where
  // a file of the download's name lies already. The verifier is a copy in the home folder, so that
  // it can go before the last try.
  auto environment = with_panel_standins();
  const fs::path verifier = home() / "verify";
  fs::copy_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/standins/desktop-verify/verify", verifier);
  for (auto& e : environment)
    if (e.starts_with("TAVRIN_PRESENCE_VERIFIER="))
      e = "TAVRIN_PRESENCE_VERIFIER=" + verifier.string();
  fs::create_directories(home() / ".config");
  test_support::write_all(home() / ".config/user-dirs.dirs",
                          "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  fs::create_directories(home() / "Fetched");
  test_support::write_all(home() / "Fetched/report.txt", "kept");
  test_support::write_all(home() / "verify-code", "1");
  apps_.emplace_back(std::make_unique<Program>((install() / "tavrin-desktop").string(),
                                               std::vector<std::string>{}, environment));
  Program& app = *apps_.back();

  // The panel opens once the agent answers, and its page walks through the navigations.
  const fs::path saved = home() / "Fetched/report (1).txt";
  const std::vector<std::string> wanted = {
      "1 https://report.invalid/app-true",
      "1 https://example.org/secure",
      fmt::format("1 http://127.0.0.1:{}/other-port", api_port_ + 1),
      "1 http://127.0.0.1/no-port",
      "1 mailto:someone@example.org",
      "1 https://report.invalid/saved-true-" + percent_encoded(saved.string()),
      "1 https://report.invalid/reloaded-true",
      "1 https://report.invalid/stayed-true",
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = opened_lines(home());
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const std::string& w) { return holds(lines, w); });
      },
      240s, {&app}))
      << test_support::read_all(home() / "opened") << "\n"
      << app.err;
  for (const auto& line : opened_lines(home())) EXPECT_EQ(line.find("file:"), std::string::npos);
  EXPECT_EQ(test_support::read_all(saved), "the report\n");
  EXPECT_EQ(test_support::read_all(home() / "Fetched/report.txt"), "kept");
  EXPECT_FALSE(fs::exists(home() / "outside"));
  // The panel as it shows, kept beside the test's other screenshots.
  Program import("/usr/bin/import",
                 {"-window", "root",
                  (fs::path(TAVRIN_BINARY_DIR) / "tests/system/desktop/panel.png").string()},
                 test_support::inherited_env());
  EXPECT_EQ(import.finish(60s), 0);

  // Presence: each answer of the verifier as the item shows it; only a verified one writes the
  // file, and a later refusal leaves it.
  // An organization change before anyone confirmed: refused with the node's presence text.
  auto change = [&] {
    Program group(TAVRIN_NODE_PROGRAM,
                  {"group", "lab", "--cores", "2", "--hours", "09:00-17:00", "--api", agent_.api},
                  environment);
    group.finish(120s);
    return group.err;
  };
  EXPECT_EQ(change(),
            "tavrin-node: confirm who is there first: Tavrin in the tray \u2192 Confirm it is me "
            "(the system's lock asks)\n");
  std::string label = "Confirm it is me (administrators)";
  const struct {
    std::string code, text;
  } answers[] = {
      {"1", "Cannot ask here: set up the presence verifier for this account"},
      {"2", "Cannot ask here: set up the presence verifier for this account"},
      {"3", "Cannot ask here: set up the presence verifier for this account"},
      {"4", "Not confirmed: confirm it is me"},
      {"6", "Not confirmed: confirm it is me"},
      {"0", "Confirmed: changes for 10 minutes"},
      {"6", "Not confirmed: confirm it is me"},
  };
  std::string confirmed;
  for (const auto& a : answers) {
    test_support::write_all(home() / "verify-code", a.code);
    ASSERT_TRUE(click(label)) << label;
    ASSERT_TRUE(eventually([&] { return entry(a.text).has_value(); }, 60s, {&app}))
        << a.code << ": " << item().dump();
    label = a.text;
    EXPECT_EQ(test_support::read_all(home() / "verify-prompt"),
              "Tavrin: confirm it is you before you change the organization");
    if (a.code == "0") confirmed = test_support::read_all(node_data() / "presence");
    EXPECT_EQ(test_support::read_all(node_data() / "presence"), confirmed) << a.code;
  }
  EXPECT_FALSE(confirmed.empty());
  // Within its ten minutes, the change goes through.
  EXPECT_EQ(change(), "");
  // A verifier that is gone cannot ask, and the confirmation before it stays.
  fs::remove(verifier);
  const std::string gone =
      "Cannot ask here: the presence verifier is not here: No such file or directory (os error 2)";
  ASSERT_TRUE(click(label)) << label;
  ASSERT_TRUE(eventually([&] { return entry(gone).has_value(); }, 60s, {&app})) << item().dump();
  EXPECT_EQ(test_support::read_all(node_data() / "presence"), confirmed);

  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

TEST_F(Desktop, EachStartSaysStartingUntilItsAgentAnswersAndARestartLeavesNoCriticalOrZombie) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  // A panel that asks the app to restart once the file "restart.txt" beside it says "now" (a path
  // that names no file answers with the panel's page).
  test_support::write_all(
      agent_folder() / "panel/index.html",
      "<!doctype html><title>Tavrin panel</title><p>the panel</p><script>\n"
      "setInterval(() => fetch('restart.txt', {cache: 'no-store'}).then((r) => r.text())\n"
      "  .then((t) => { if (t === 'now') location.href = '/__app/restart'; }), 300);\n"
      "</script>\n");
  Program& app = start_app();
  const auto pid = static_cast<std::uint32_t>(app.pid());
  ASSERT_TRUE(eventually([&] { return item().value("registered", false); }, 120s, {&app}))
      << app.err;
  // While the agent it started comes up, the tray says so rather than that it does not answer.
  const auto first = tooltips_until_ready(app, 180s);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "Tavrin: starting") << listed(first);
  EXPECT_TRUE(first.back().ends_with(": Ready")) << listed(first) << app.err;
  EXPECT_TRUE(std::all_of(first.begin(), first.end() - 1, [](const std::string& t) {
    return t == "Tavrin: starting";
  })) << listed(first);
  const auto first_agents = agent_processes();
  ASSERT_EQ(first_agents.size(), 1u);
  // The window's web processes, which the old instance has to take with it.
  const auto before = children_of(pid);
  ASSERT_GE(before.size(), 2u) << listed(before);

  test_support::write_all(agent_folder() / "panel/restart.txt", "now");
  ASSERT_TRUE(eventually(
      [&] {
        const auto agents = agent_processes();
        return std::find(agents.begin(), agents.end(), first_agents[0]) == agents.end();
      },
      60s, {&app}))
      << app.err;
  // The new instance's panel stays; the new instance starts an agent of its own.
  fs::remove(agent_folder() / "panel/restart.txt");
  ASSERT_TRUE(eventually(
      [&] {
        const auto agents = agent_processes();
        return agents.size() == 1 && agents[0] != first_agents[0];
      },
      120s, {&app}))
      << app.err;
  const auto again = tooltips_until_ready(app, 180s);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.back().ends_with(": Ready")) << listed(again) << app.err;
  EXPECT_TRUE(std::all_of(again.begin(), again.end() - 1, [](const std::string& t) {
    return t == "Tavrin: starting";
  })) << listed(again);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(platform::process_command_line(pid),
            (std::vector<std::string>{(install() / "tavrin-desktop").string()}));
  // The panel shows as it paints itself: the stand-in sets no background and lies on white, not
  // on the app page's dark ground.
  EXPECT_TRUE(
      eventually([&] { return light_share(screenshot("restarted.png")) > 0.5; }, 60s, {&app}));
  // Nothing of the old instance stays below the new one: no process it started, and no child
  // that ended unreaped.
  const auto after = children_of(pid);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const Child& c) {
    return c.state == "Z";
  })) << listed(after);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                           [&](const Child& c) {
                             return std::any_of(before.begin(), before.end(),
                                                [&](const Child& old) { return old.pid == c.pid; });
                           }))
      << "before the restart:\n"
      << listed(before) << "after it:\n"
      << listed(after);
  EXPECT_EQ(app.err.find("CRITICAL"), std::string::npos) << app.err;
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_EQ(app.err.find("CRITICAL"), std::string::npos) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

TEST_F(Desktop, TheAppUpdatesItselfFromItsAgentsChannelAndStartsAgain) {
  // Two members: another computer made the cluster and holds the update; this device, whose agent
  // the app starts, joined it.
  const fs::path other = tmp_ / "other";
  Program made(TAVRIN_NODE_PROGRAM, {"--data", other.string(), "create", "--name", "home"}, env());
  ASSERT_EQ(made.finish(120s), 0) << made.err;
  test_support::keep_device_profile(other);
  {
    Program invite(
        TAVRIN_NODE_PROGRAM,
        {"--data", other.string(), "invite", "--listen", "127.0.0.1:0", "--minutes", "5"}, env());
    ASSERT_TRUE(invite.wait_for("Waiting for the device", 120s)) << invite.out << invite.err;
    const std::string ticket =
        "TAVRIN:" + test_support::line_after(invite.out, "tavrin-node join TAVRIN:");
    Program join(TAVRIN_NODE_PROGRAM, {"join", ticket, "--name", "This"}, env());
    ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ", 120s))
        << invite.out << invite.err << join.err;
    invite.type("y\n");
    ASSERT_EQ(invite.finish(120s), 0) << invite.err;
    ASSERT_EQ(join.finish(120s), 0) << join.err;
    test_support::keep_device_profile(node_data());
  }
  // An update signed with the test's key, with a Linux installer that records how many programs
  // still run from the agent folder and how many arguments it got.
  const auto key = standins::make_update_key();
  std::string quoted_folder;  // inside the script's single quotes
  for (const char c : fs::weakly_canonical(agent_folder()).string())
    quoted_folder += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string installer = fmt::format(
      "#!/bin/sh\nfor e in /proc/[0-9]*/exe; do readlink \"$e\"; done | grep -cF '{}/' > "
      "\"$HOME/installing\"\necho \"$#\" >> \"$HOME/installing\"\nmv \"$HOME/installing\" "
      "\"$HOME/installed\"\n",
      quoted_folder);
  standins::write_update_folder(
      tmp_ / "update",
      {{"linux-x86_64", "0.2.0", "Faster rings.", "tavrin-desktop-0.2.0.run", installer, ""}}, key);
  standins::write_tar_of_folder(tmp_ / "update.tar", tmp_ / "update");
  auto environment = with_panel_standins();
  environment.push_back("TAVRIN_UPDATE_KEY=" + key.public_base64());
  // The maker's channel does not answer.
  environment.push_back(
      "TAVRIN_UPDATE_CHANNEL=http://127.0.0.1:1/updates/{{target}}-{{arch}}.json");
  apps_.emplace_back(std::make_unique<Program>((install() / "tavrin-desktop").string(),
                                               std::vector<std::string>{"--hidden"}, environment));
  Program& app = *apps_.back();
  ASSERT_TRUE(
      eventually([&] { return tooltip().starts_with("Tavrin on This: Ready"); }, 180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  const auto first_agents = agent_processes();
  ASSERT_EQ(first_agents.size(), 1u);

  // Loaded and offered on the other member, two at a time: this device is in the first wave, its
  // agent fetches the installer from the other and then serves the channel.
  const std::string other_api =
      "127.0.0.1:" + std::to_string(test_support::free_loopback_port(true));
  Program other_serve(
      TAVRIN_NODE_PROGRAM,
      {"--data", other.string(), "serve", "--listen",
       "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)), "--api", other_api},
      environment);
  ASSERT_TRUE(other_serve.wait_for(" members. This device is", 180s)) << other_serve.err;
  Program load(TAVRIN_NODE_PROGRAM,
               {"--data", other.string(), "update", "load", (tmp_ / "update.tar").string(),
                "--at-once", "2"},
               environment);
  ASSERT_EQ(load.finish(120s), 0) << load.err;
  ASSERT_TRUE(eventually(
      [&] {
        return test_support::http_call(agent_.api, "GET", "/updates/linux-x86_64.json?v=0.1.25")
                   .status == 200;
      },
      300s, {&app, &other_serve}))
      << other_serve.err;
  // The check from the menu finds it, checks it and tells the menu and the page, which asks for
  // the installation at "/__app/update".
  ASSERT_TRUE(eventually([&] { return !update_label().empty(); }, 60s, {&app}));
  ASSERT_TRUE(click(update_label())) << update_label();
  ASSERT_TRUE(eventually(
      [&] { return holds(opened_lines(home()), "1 https://report.invalid/update-0.2.0"); }, 120s,
      {&app}))
      << update_label() << "\n"
      << app.err;
  // The installer ran with nothing left running from the agent folder, and no arguments; the app
  // runs again in the same process, with its arguments, and starts the agent again.
  ASSERT_TRUE(eventually([&] { return fs::exists(home() / "installed"); }, 120s, {&app}))
      << app.err;
  EXPECT_EQ(test_support::read_all(home() / "installed"), "0\n0\n");
  ASSERT_TRUE(eventually(
      [&] {
        const auto agents = agent_processes();
        return agents.size() == 1 && agents[0] != first_agents[0] &&
               tooltip().starts_with("Tavrin on This: Ready");
      },
      180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  EXPECT_TRUE(app.running());
  EXPECT_EQ(platform::process_command_line(static_cast<std::uint32_t>(app.pid())),
            (std::vector<std::string>{(install() / "tavrin-desktop").string(), "--hidden"}));
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

TEST_F(Desktop, UpdateNowWithNothingNewerFromTheMakersChannelIsUpToDate) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  // The agent offers nothing (404); the maker's channel, over TLS on loopback, offers this version.
  standins::ChannelSite maker(tmp_ / "ca.pem", [](const std::string&) {
    return standins::ChannelSite::Answer{
        "application/json", standins::channel_json("0.1.25", "", "https://127.0.0.1/none", "x")};
  });
  auto environment = env();
  environment.push_back(fmt::format(
      "TAVRIN_UPDATE_CHANNEL=https://127.0.0.1:{}/updates/stable/{{{{target}}}}-{{{{arch}}}}.json",
      maker.port()));
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("SSL_CERT_FILE="); });
  environment.push_back("SSL_CERT_FILE=" + maker.ca_file().string());
  apps_.emplace_back(std::make_unique<Program>((install() / "tavrin-desktop").string(),
                                               std::vector<std::string>{"--update-now"},
                                               environment));
  Program& app = *apps_.back();
  ASSERT_TRUE(eventually([&] { return entry("Tavrin is up to date").has_value(); }, 240s, {&app}))
      << item().dump() << "\n"
      << app.err;
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(visible_windows().empty());
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
}

TEST_F(Desktop, ATamperedOrFailingInstallerFromTheMakersChannelIsNotKeptAndTheAgentRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(create_cluster());
  // The maker's channel on TLS offers 0.2.0: first an installer whose bytes are not those signed,
  // then a signed one that fails with status 3.
  const auto key = standins::make_update_key();
  const std::string failing = "#!/bin/sh\nexit 3\n";
  const std::string signature = standins::channel_signature(key, failing);
  std::atomic<bool> tampered{true};
  std::atomic<unsigned short> port{0};
  standins::ChannelSite maker(tmp_ / "ca.pem", [&](const std::string& target) {
    if (target.ends_with(".json"))
      return standins::ChannelSite::Answer{
          "application/json",
          standins::channel_json(
              "0.2.0", "", fmt::format("https://127.0.0.1:{}/installer", port.load()), signature)};
    return standins::ChannelSite::Answer{"application/octet-stream",
                                         tampered ? failing + "# changed\n" : failing};
  });
  port = maker.port();
  auto environment = env();
  environment.push_back(fmt::format(
      "TAVRIN_UPDATE_CHANNEL=https://127.0.0.1:{}/updates/stable/{{{{target}}}}-{{{{arch}}}}.json",
      maker.port()));
  environment.push_back("TAVRIN_UPDATE_KEY=" + key.public_base64());
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("SSL_CERT_FILE="); });
  environment.push_back("SSL_CERT_FILE=" + maker.ca_file().string());
  apps_.emplace_back(std::make_unique<Program>((install() / "tavrin-desktop").string(),
                                               std::vector<std::string>{"--hidden"}, environment));
  Program& app = *apps_.back();
  ASSERT_TRUE(eventually([&] { return tooltip().ends_with(": Ready"); }, 180s, {&app}))
      << tooltip() << "\n"
      << app.err;
  const auto first_agents = agent_processes();
  ASSERT_EQ(first_agents.size(), 1u);

  const std::string refused =
      "Check for updates (the download failed: the update key did not sign this installer)";
  ASSERT_TRUE(
      eventually([&] { return update_label() == refused || click(update_label()); }, 60s, {&app}));
  ASSERT_TRUE(eventually([&] { return entry(refused).has_value(); }, 120s, {&app}))
      << item().dump();
  tampered = false;
  ASSERT_TRUE(click(refused));
  ASSERT_TRUE(eventually([&] { return entry("Restart to update to Tavrin 0.2.0").has_value(); },
                         120s, {&app}))
      << item().dump();
  ASSERT_TRUE(click("Restart to update to Tavrin 0.2.0"));
  ASSERT_TRUE(eventually(
      [&] {
        return entry("Check for updates (installing failed: the installer ended with status 3)")
            .has_value();
      },
      120s, {&app}))
      << item().dump();
  ASSERT_TRUE(eventually(
      [&] {
        const auto agents = agent_processes();
        return agents.size() == 1 && agents[0] != first_agents[0] && tooltip().ends_with(": Ready");
      },
      180s, {&app}))
      << tooltip();
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(agent_processes().empty());
}

// The PNG's pixels as ARGB words, as a window's icon carries them.
std::vector<unsigned long> argb_words(const fs::path& png) {
  std::vector<unsigned long> out;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return out;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), n = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* px = p + y * stride + x * n;
      const unsigned long a = n == 4 ? px[3] : 255;
      out.push_back((a << 24) | (static_cast<unsigned long>(px[0]) << 16) |
                    (static_cast<unsigned long>(px[1]) << 8) | px[2]);
    }
  g_object_unref(pixbuf);
  return out;
}

TEST_F(Desktop, TheInstallLaysOutTheAppWithItsAgentLauncherAndIconAndTheInstalledAppRuns) {
  // Into a prefix whose name a launcher has to quote, as a person's `cmake --install` does.
  const fs::path prefix = tmp_ / "Tavrin's $prefix";
  Program install(
      TAVRIN_CMAKE_COMMAND,
      {"--install", TAVRIN_BINARY_DIR, "--component", "desktop", "--prefix", prefix.string()},
      test_support::inherited_env());
  ASSERT_EQ(install.finish(300s), 0) << install.out << install.err;
  const fs::path home_of_app = prefix / "lib/tavrin-desktop";
  std::vector<std::string> programs = {"tavrin-desktop", "tavrin-presence-verifier",
                                       "agent/tavrin-node"};
  for (const auto& engine : fs::directory_iterator(TAVRIN_ENGINE_BIN_DIR))
    if (engine.path().filename().string().starts_with("tavrin-engine"))
      programs.push_back("agent/" + engine.path().filename().string());
  for (const auto& program : programs) {
    const auto status = fs::status(home_of_app / program);
    EXPECT_TRUE(fs::is_regular_file(status) &&
                (status.permissions() & fs::perms::owner_exec) != fs::perms::none)
        << program;
  }
  EXPECT_TRUE(fs::exists(home_of_app / "agent/tavrin-engine"));
  EXPECT_EQ(test_support::read_all(prefix / "share/polkit-1/actions/org.tavrin.desktop.policy"),
            test_support::read_all(fs::path(TAVRIN_SOURCE_DIR) /
                                   "desktop/presence/org.tavrin.desktop.policy"));
  EXPECT_EQ(fs::read_symlink(prefix / "bin/tavrin-desktop"),
            "../lib/tavrin-desktop/tavrin-desktop");
  EXPECT_TRUE(fs::equivalent(prefix / "bin/tavrin-desktop", home_of_app / "tavrin-desktop"));
  // The launcher names the program with the prefix quoted (", `, $ and \ escaped, then every
  // backslash doubled) and the icon by its theme name.
  const std::string launcher =
      test_support::read_all(prefix / "share/applications/org.tavrin.desktop.desktop");
  const std::string exec = "Exec=\"" + tmp_.path.string() +
                           "/Tavrin's \\\\$prefix/lib/tavrin-desktop/tavrin-desktop\"\n";
  EXPECT_NE(launcher.find(exec), std::string::npos) << launcher;
  EXPECT_TRUE(launcher.starts_with("[Desktop Entry]\nType=Application\nName=Tavrin\n")) << launcher;
  EXPECT_NE(launcher.find("\nIcon=org.tavrin.desktop\n"), std::string::npos);
  EXPECT_NE(launcher.find("\nStartupWMClass=tavrin-desktop\n"), std::string::npos);
  Program validate("/usr/bin/desktop-file-validate",
                   {(prefix / "share/applications/org.tavrin.desktop.desktop").string()},
                   test_support::inherited_env());
  EXPECT_EQ(validate.finish(60s), 0) << validate.out << validate.err;
  EXPECT_EQ(validate.out + validate.err, "") << "no hint either";
  // The icon at each size a desktop asks for, and the drawing they come from.
  const fs::path theme = prefix / "share/icons/hicolor";
  for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
    int w = 0, h = 0;
    const fs::path png = theme / fmt::format("{0}x{0}/apps/org.tavrin.desktop.png", side);
    EXPECT_NE(gdk_pixbuf_get_file_info(png.c_str(), &w, &h), nullptr) << png;
    EXPECT_EQ(w, side);
    EXPECT_EQ(h, side);
  }
  EXPECT_TRUE(test_support::read_all(theme / "scalable/apps/org.tavrin.desktop.svg")
                  .starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));

  // The installed program, started as the launcher starts it: it starts its agent from the
  // installed agent folder, and its window carries the app's icon.
  apps_.emplace_back(std::make_unique<Program>((home_of_app / "tavrin-desktop").string(),
                                               std::vector<std::string>{}, env()));
  Program& app = *apps_.back();
  const fs::path agent = fs::weakly_canonical(home_of_app / "agent");
  std::vector<std::uint32_t> agents;
  ASSERT_TRUE(eventually(
      [&] {
        agents.clear();
        for (const auto& e : platform::process_table()) {
          const auto exe = platform::process_executable(e.pid);
          if (exe && *exe == agent / "tavrin-node") agents.push_back(e.pid);
        }
        return agents.size() == 1 && cluster().has_value();
      },
      180s, {&app}))
      << app.err;
  const auto args = platform::process_command_line(agents[0]);
  EXPECT_EQ(args, (std::vector<std::string>{(agent / "tavrin-node").string(), "serve", "--api",
                                            agent_.api, "--listen", agent_.peers, "--panel",
                                            (agent / "panel").string()}));
  EXPECT_NE(environment_of(agents[0]).find("\nTAVRIN_ENGINE=" + (agent / "tavrin-engine").string() +
                                           "\n"),
            std::string::npos);
  const unsigned long window = shown_window(app);
  ASSERT_NE(window, 0u);
  const auto icons = window_icon(window);
  std::vector<int> sides;
  for (const auto& [side, pixels] : icons) {
    sides.push_back(side);
    const auto want = argb_words(theme / fmt::format("{0}x{0}/apps/org.tavrin.desktop.png", side));
    std::size_t at = 0;
    while (at < want.size() && at < pixels.size() && want[at] == pixels[at]) ++at;
    EXPECT_TRUE(at == want.size() && at == pixels.size())
        << side << ": pixel " << at << " of " << want.size() << " is "
        << fmt::format("{:08x}", at < pixels.size() ? pixels[at] : 0) << ", not "
        << fmt::format("{:08x}", at < want.size() ? want[at] : 0);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  // This install has no panel: the window says so.
  EXPECT_TRUE(eventually([&] { return page_at_rest("installed.png"); }, 90s, {&app}));
  ASSERT_TRUE(click("Quit Tavrin"));
  EXPECT_EQ(app.finish(120s), 0) << app.err;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : platform::process_table()) {
          const auto exe = platform::process_executable(e.pid);
          if (exe && core::lies_inside(*exe, agent)) return false;
        }
        return true;
      },
      30s));
}

}  // namespace
}  // namespace tavrin::desktop

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrin::desktop {
namespace {

std::vector<std::pair<int, std::vector<unsigned long>>> Desktop::window_icon(unsigned long window) {
  std::vector<std::pair<int, std::vector<unsigned long>>> out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Format 32 comes as longs, one word in each.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 24,
                         False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* words = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      const unsigned long w = words[at], h = words[at + 1];
      at += 2;
      if (w == 0 || w != h || at + w * h > count) break;
      // Each word holds 32 bits, sign-extended by the one who set them.
      std::vector<unsigned long> pixels(words + at, words + at + w * h);
      for (auto& p : pixels) p &= 0xffffffffUL;
      out.emplace_back(static_cast<int>(w), std::move(pixels));
      at += w * h;
    }
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return out;
}

namespace {

// The window's pixels as an RGB picture, saved as PNG at `png`.
bool save_window_picture(Display* display, Window window, const fs::path& png) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a) || a.width <= 0 || a.height <= 0) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  // The channel of a pixel under its mask, as 8 bits.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return guchar{0};
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<guchar>(((pixel & mask) >> shift) * 255 / top);
  };
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      guchar* px = out + y * stride + x * 3;
      px[0] = channel(pixel, image->red_mask);
      px[1] = channel(pixel, image->green_mask);
      px[2] = channel(pixel, image->blue_mask);
    }
  XDestroyImage(image);
  const bool saved =
      gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, "compression", "1", nullptr);
  g_object_unref(pixbuf);
  return saved;
}

bool titled(Display* display, Window window, const char* title) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || !name) return false;
  const bool same = std::string_view(name) == title;
  XFree(name);
  return same;
}

}  // namespace

std::vector<std::pair<std::chrono::milliseconds, fs::path>> frames_after_mapping(
    const std::function<void()>& start, std::chrono::milliseconds span, const fs::path& folder) {
  std::vector<std::pair<std::chrono::milliseconds, fs::path>> frames;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return frames;
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  start();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Window mapped = 0;
  std::chrono::steady_clock::time_point mapped_at;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    if (!XPending(display)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == MapNotify && titled(display, event.xmap.window, "Tavrin")) {
      mapped = event.xmap.window;
      mapped_at = std::chrono::steady_clock::now();
    }
  }
  while (mapped) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - mapped_at);
    if (at > span) break;
    const fs::path png = folder / fmt::format("frame-{:05}.png", at.count());
    if (save_window_picture(display, mapped, png)) frames.emplace_back(at, png);
  }
  XCloseDisplay(display);
  return frames;
}

bool request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace
}  // namespace tavrin::desktop
