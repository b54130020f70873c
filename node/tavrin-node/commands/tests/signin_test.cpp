// The service at sign-in: the plans' texts, the installed command line, carrying a plan out, and
// install and uninstall of the systemd user unit into a scratch configuration folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrin/cli/values.hpp"
#include "tavrin/commands/signin.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::commands;
namespace fs = std::filesystem;
using tavrin::cli::ServiceAction;
using tavrin::test_support::TempFolder;

namespace {

// A file that cannot be opened gives an empty string, not an exception, so a missing file shows up
// in the tests as a text mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is closed at the end of its statement, so the body is on disk and no writer
// holds the file when it is later run. The permissions are replaced by owner read, write and
// execute; without the execute bit the script could not be started by name.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Builds the install request the tests share. The parsed addresses are dereferenced without a
// check because both literals are well formed. With `print` true, service_command only shows its
// plan; a missing `panel` leaves out the --panel option, which is different from a panel that is
// an empty path.
ServiceAction::Install install_of(std::optional<fs::path> panel = std::nullopt,
                                  bool print = false) {
  return {*tavrin::cli::parse_socket_address("0.0.0.0:7700"),
          *tavrin::cli::parse_socket_address("127.0.0.1:7600"), std::move(panel), print};
}

// PATH with `folder` in front for the life of the object.
struct PathInFront {
  // A copy, not the pointer from getenv, since a later setenv may invalidate what getenv returned.
  std::string old;
  explicit PathInFront(const fs::path& folder) {
    const char* p = std::getenv("PATH");
    // An unset PATH gives a null pointer, which must not reach std::string, so it counts as empty.
    old = p ? p : "";
    ::setenv("PATH", (folder.string() + ":" + old).c_str(), 1);
  }
  ~PathInFront() { ::setenv("PATH", old.c_str(), 1); }
};

const char* kUnitGolden =
    "[Unit]\n"
    "Description=Tavrin: this device in its cluster\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=\"/opt/tavrin dir/tavrin-node\" --data /home/u/.local/share/tavrin serve --listen "
    "0.0.0.0:7700 "
    "--api 127.0.0.1:7600 --panel \"/srv/50%% $$HOME \\\"x\\\" \\\\\"\n"
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

}  // namespace

// Checks the quoting of single words first, then a whole task plan in which those words are joined
// into one command line.
TEST(SignIn, WindowsTaskQuoting) {
  struct Case {
    std::string word, quoted;
  };
  // Quotes are added only around words that hold a space or a quote. Backslashes inside a path
  // stay single, but those right before a quote are doubled: a\"b has one backslash before its
  // quote, which becomes two, and a third then escapes the quote itself.
  const Case cases[] = {
      {"serve", "serve"},
      {"--api=127.0.0.1:7600", "--api=127.0.0.1:7600"},
      {"", ""},
      {"C:\\Program Files\\Tavrin\\tavrin-node.exe",
       "\"C:\\Program Files\\Tavrin\\tavrin-node.exe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // A trailing backslash is doubled, or it would swallow the closing quote.
      {"C:\\panel dir\\", "\"C:\\panel dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_task(c.word), c.quoted) << c.word;

  auto plan = install_sign_in_task("C:\\Tavrin\\tavrin-node.exe",
                                   {"serve", "", "--panel", "C:\\web build\\"});
  // Fatal on a mismatch, because the next check indexes into the first run.
  ASSERT_EQ(plan.runs.size(), 2u);
  // Word 5 follows schtasks, /Create, /TN, tavrin-node and /TR. The program and all its arguments
  // must be this one word, as /TR takes a single value.
  EXPECT_EQ(plan.runs[0][5],
            "\"C:\\Tavrin\\tavrin-node.exe\" serve  --panel \"C:\\web build\\\\\"");
  // The description joins the words of a run with single spaces and ends each run with a newline.
  // It adds no quoting of its own, so the quotes seen here come from the task's command line.
  EXPECT_EQ(describe_setup_plan(plan),
            "schtasks /Create /TN tavrin-node /TR \"C:\\Tavrin\\tavrin-node.exe\" serve  --panel "
            "\"C:\\web build\\\\\" "
            "/SC ONLOGON /RL LIMITED /F\nschtasks /Run /TN tavrin-node\n");
  EXPECT_EQ(plan.note, "It starts when you sign in.");
  auto removal = remove_sign_in_task();
  EXPECT_EQ(describe_setup_plan(removal), "schtasks /Delete /TN tavrin-node /F\n");
  EXPECT_TRUE(removal.note.empty());
  // A plan with nothing to write, run or remove describes as empty text, with no stray newline.
  EXPECT_EQ(describe_setup_plan(SetupPlan{}), "");
}

TEST(SignIn, UserUnitText) {
  // The last word gathers the characters that need escaping in a unit: a percent sign, a dollar
  // sign, quotes, spaces and a final backslash.
  std::vector<std::string> args{"--data",
                                "/home/u/.local/share/tavrin",
                                "serve",
                                "--listen",
                                "0.0.0.0:7700",
                                "--api",
                                "127.0.0.1:7600",
                                "--panel",
                                "/srv/50% $HOME \"x\" \\"};
  // The last argument tells whether a systemd user manager answers; it decides whether the plan
  // holds systemctl runs and which note it carries.
  auto plan =
      install_user_unit("/home/u/.config/systemd/user", "/opt/tavrin dir/tavrin-node", args, true);
  // A file to write is shown as a "# path" line and its content, then a blank line sets off the
  // commands. daemon-reload comes before enable and restart so that the manager knows the new unit
  // text, and restart also replaces a service that already runs with older arguments.
  EXPECT_EQ(describe_setup_plan(plan),
            std::string("# /home/u/.config/systemd/user/tavrin-node.service\n") + kUnitGolden +
                "\nsystemctl --user daemon-reload\n"
                "systemctl --user enable tavrin-node.service\n"
                "systemctl --user restart tavrin-node.service\n");
  EXPECT_EQ(plan.note, "It starts when you sign in.");

  // With no user manager to ask, the unit is only written, and the note says how to start it.
  auto quiet = install_user_unit("/u", "/opt/tavrin dir/tavrin-node", args, false);
  EXPECT_TRUE(quiet.runs.empty());
  ASSERT_EQ(quiet.writes.size(), 1u);
  EXPECT_EQ(quiet.writes[0].first, fs::path("/u/tavrin-node.service"));
  // The unit text does not depend on whether a manager answers; both plans must match the same
  // golden text.
  EXPECT_EQ(quiet.writes[0].second, kUnitGolden);
  EXPECT_EQ(quiet.note,
            "No systemd user manager answers now: run \"systemctl --user enable --now "
            "tavrin-node.service\" once you "
            "have signed in.");

  // Commands are listed before removals: the service is disabled and stopped while its unit file
  // still exists. The entry under default.target.wants is the link by which an enabled unit is
  // started, so it is removed along with the unit.
  EXPECT_EQ(describe_setup_plan(remove_user_unit("/u", true)),
            "systemctl --user disable --now tavrin-node.service\nrm /u/tavrin-node.service\n"
            "rm /u/default.target.wants/tavrin-node.service\n");
  EXPECT_TRUE(remove_user_unit("/u", false).runs.empty());
}

TEST(SignIn, LaunchAgentText) {
  // Only &, < and > are replaced; quotes may stand as they are in element text. Text that already
  // looks escaped is escaped again, so &amp; becomes &amp;amp; and reads back as the same
  // characters that went in.
  EXPECT_EQ(xml_escape("a&b<c>d \"e\" 'f' &amp;"), "a&amp;b&lt;c&gt;d \"e\" 'f' &amp;amp;");
  EXPECT_EQ(xml_escape(""), "");
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>tavrin-node</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/Applications/Tavrin dir/tavrin-node</string>\n";
  // Output and errors go to the same log. The path is inserted as given, so callers pass it
  // already escaped, as with R&amp;D.log below.
  const auto tail = [](const std::string& log) {
    return "  </array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "  <key>KeepAlive</key>\n"
           "  <true/>\n"
           "  <key>StandardOutPath</key>\n"
           "  <string>" +
           log +
           "</string>\n"
           "  <key>StandardErrorPath</key>\n"
           "  <string>" +
           log +
           "</string>\n"
           "</dict>\n"
           "</plist>\n";
  };
  // Each word its own element, escaped and never quoted; the log path escaped too.
  EXPECT_EQ(launch_agent_plist("/Applications/Tavrin dir/tavrin-node",
                               {"--data", "/Users/u/a&b", "serve", "", "--panel", "\"<x>\""},
                               "/Users/u/Library/Logs/R&D.log"),
            head +
                "    <string>--data</string>\n"
                "    <string>/Users/u/a&amp;b</string>\n"
                "    <string>serve</string>\n"
                "    <string></string>\n"
                "    <string>--panel</string>\n"
                "    <string>\"&lt;x&gt;\"</string>\n" +
                tail("/Users/u/Library/Logs/R&amp;D.log"));
  // With no arguments the array still holds the program itself, as its first and only element.
  EXPECT_EQ(launch_agent_plist("/Applications/Tavrin dir/tavrin-node", {}, "/l"),
            head + tail("/l"));
}

// On macOS the command's plan is a launch agent: written and loaded, unloaded and removed.
TEST(SignIn, LaunchAgentPlans) {
  // The launch agent is chosen by a field of the host, not by the platform the test is built on,
  // and each call that gets as far as a plan only prints it. So launchctl is not run and the test
  // does not need macOS.
  TempFolder t;
  ServiceHost host;
  host.program = "/Applications/tavrin-node";
  host.unit_folder = t / "Library" / "LaunchAgents";
  host.log_file = t / "Library" / "Logs" / "tavrin-node.log";
  host.launch_agent = true;
  const fs::path plist = host.unit_folder / "tavrin-node.plist";
  std::ostringstream out;
  ASSERT_TRUE(
      service_command(t / "data", ServiceAction{install_of(std::nullopt, true)}, host, out));
  // The expected plist is built from the same data folder and addresses as the printed one. The
  // print flag is left out here since it does not change the service's arguments.
  const auto args = *service_arguments(t / "data", install_of());
  EXPECT_EQ(out.str(), "# " + plist.string() + "\n" +
                           launch_agent_plist(*host.program, args, host.log_file) +
                           "\nlaunchctl load -w " + plist.string() + "\n");
  // The note is checked on the plan itself, because printing shows the plan's text without it.
  EXPECT_EQ(install_launch_agent(host.unit_folder, *host.program, args, host.log_file).note,
            "It starts when you sign in.");
  // Printing an install must leave the disk alone, down to the agent's folder.
  EXPECT_FALSE(fs::exists(host.unit_folder));

  // Uninstall unloads only an agent that is there.
  out.str("");
  ASSERT_TRUE(
      service_command(t / "data", ServiceAction{ServiceAction::Uninstall{true}}, host, out));
  // No plist exists yet, so there is no unload line, while the removal is still listed; carrying
  // out a plan passes over a file that is gone.
  EXPECT_EQ(out.str(), "rm " + plist.string() + "\n");
  fs::create_directories(host.unit_folder);
  // Any content will do: the unload depends on the file being there, not on what it says.
  tavrin::test_support::write_all(plist, "x");
  out.str("");
  ASSERT_TRUE(
      service_command(t / "data", ServiceAction{ServiceAction::Uninstall{true}}, host, out));
  EXPECT_EQ(out.str(), "launchctl unload -w " + plist.string() + "\nrm " + plist.string() + "\n");

  // An empty folder stands for a home that was not found, and the install must end with an error
  // rather than write to a relative path.
  host.unit_folder.clear();
  EXPECT_EQ(service_command(t / "data", ServiceAction{install_of()}, host, out).error().message,
            "cannot find your home folder for the launch agent: set HOME");
}

TEST(SignIn, ServiceArguments) {
  // The expected paths are built from the folder the test runs in, so the test does not depend on
  // where it is started.
  const std::string here = fs::current_path().string();
  // Without a panel there are seven words: --data and its folder come before serve, and the two
  // addresses follow it. An absolute data folder passes unchanged.
  auto seven = service_arguments("/var/tavrin", install_of());
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_EQ(*seven, (std::vector<std::string>{"--data", "/var/tavrin", "serve", "--listen",
                                              "0.0.0.0:7700", "--api", "127.0.0.1:7600"}));
  // Relative folders are written from the current folder, "." parts and a trailing "/" dropped.
  auto nine = service_arguments("./data/", install_of(fs::path("web/../build")));
  ASSERT_TRUE(nine) << nine.error().message;
  // Here ./data/ becomes the current folder plus /data, but web/../build keeps its "..": dropping
  // "web/.." by text alone could name another folder if web were a symbolic link.
  EXPECT_EQ(*nine, (std::vector<std::string>{"--data", here + "/data", "serve", "--listen",
                                             "0.0.0.0:7700", "--api", "127.0.0.1:7600", "--panel",
                                             here + "/web/../build"}));
  using Folders = std::pair<fs::path, std::optional<fs::path>>;  // data, panel
  // The first pair has an empty data folder and no panel; the second has a good data folder and a
  // panel that is given but empty. Both must fail, so an empty panel is not taken for an absent
  // one.
  for (const auto& [data, panel] : std::vector<Folders>{{"", std::nullopt}, {"d", fs::path()}}) {
    auto empty = service_arguments(data, install_of(panel));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "cannot make an empty path absolute");
  }
}

// A plan is carried out in the order writes, runs, removes, and the first failure ends it without
// undoing what came before. The later parts of the test reuse the files `first` and `nested`, so
// their order matters.
TEST(SignIn, ApplyStopsAtTheFirstFailureAndKeepsWhatRan) {
  TempFolder t;
  auto first = t / "first", nested = t / "a" / "b" / "c.txt";
  SetupPlan plan;
  // Neither parent folder exists, so the write has to make them. Naming the same file twice shows
  // that a later write replaces the text instead of adding to it.
  plan.writes = {{nested, "old"}, {nested, "whole"}};
  // The first command leaves a file as proof that it ran, and the second stops the plan with exit
  // code 1, before the removal below is reached.
  plan.runs = {{"sh", "-c", "echo ran > '" + first.string() + "'"},
               {"sh", "-c", "exit 1"},
               {"sh", "-c", "exit 0"}};
  plan.removes = {nested};
  auto r = apply_setup_plan(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sh -c exit 1 failed (exit code: 1)");
  EXPECT_EQ(slurp(first), "ran\n");
  EXPECT_EQ(slurp(nested), "whole");  // written whole over the first, and not removed

  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Each way a command can fail has its own wording: no words at all, a non-zero exit, death by a
  // signal, and a program that cannot be found. In the signal case the shell replaces $$ with its
  // own process number, so it kills itself and has no exit code to report.
  const Case cases[] = {
      {{}, "an empty command"},
      {{"sh", "-c", "exit 3"}, "sh -c exit 3 failed (exit code: 3)"},
      {{"sh", "-c", "kill -9 $$"}, "sh -c kill -9 $$ failed (signal: 9)"},
      {{"tavrin-no-such-program"},
       "cannot start tavrin-no-such-program (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SetupPlan p;
    p.runs = {c.words};
    auto e = apply_setup_plan(p);
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error().message, c.error);
  }

  // A file that is gone already is passed over; one that cannot be removed is an error.
  fs::create_directories(t / "full" / "x");
  SetupPlan removal;
  // Taken in order: `gone` never existed and is passed over, `nested` is removed, and `full` fails
  // because it is a folder that still holds x.
  removal.removes = {t / "gone", nested, t / "full"};
  auto removed = apply_setup_plan(removal);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message.starts_with("cannot remove " + (t / "full").string() + ": "))
      << removed.error().message;
  // The removal made before the failing one is kept.
  EXPECT_FALSE(fs::exists(nested));

  // A folder that cannot be made stops before any command runs.
  SetupPlan blocked;
  // `first` is a regular file, so no folder can be made at its path to hold "unit".
  blocked.writes = {{first / "unit", "x"}};
  blocked.runs = {{"sh", "-c", "echo again > '" + first.string() + "'"}};
  EXPECT_FALSE(apply_setup_plan(blocked));
  // Had the command run, the file would now say "again".
  EXPECT_EQ(slurp(first), "ran\n");
}

TEST(SignIn, InstallAndUninstallTheUserUnit) {
  TempFolder t;
  // The first flag says that no user manager answers, so install only writes the unit and
  // uninstall only removes files; this machine's own systemd is left alone.
  ServiceHost host{
      fs::path("/opt/tavrin/tavrin-node"), t / "config" / "systemd" / "user", false, false, {}};
  const fs::path unit = host.unit_folder / "tavrin-node.service";
  std::ostringstream out;

  ASSERT_TRUE(
      service_command(t / "data", ServiceAction{install_of(std::nullopt, true)}, host, out));
  // Only the start and the ExecStart line are compared, as UserUnitText already covers the full
  // text.
  EXPECT_TRUE(out.str().starts_with("# " + unit.string() + "\n[Unit]\n")) << out.str();
  EXPECT_NE(out.str().find("ExecStart=/opt/tavrin/tavrin-node --data " + (t / "data").string() +
                           " serve "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(t / "config"));  // printing changes nothing

  out.str("");
  ASSERT_TRUE(service_command(t / "data", ServiceAction{install_of()}, host, out));
  // The expected note comes from a plan made with the same `false` for the user manager, which
  // ties the printed message to the plan without repeating its words.
  EXPECT_EQ(out.str(), "Done.\n" +
                           install_user_unit(host.unit_folder, *host.program,
                                             *service_arguments(t / "data", install_of()), false)
                               .note +
                           "\n");
  EXPECT_NE(slurp(unit).find("WantedBy=default.target\n"), std::string::npos);

  out.str("");
  ASSERT_TRUE(
      service_command(t / "data", ServiceAction{ServiceAction::Uninstall{true}}, host, out));
  EXPECT_EQ(out.str(),
            "rm " + unit.string() + "\nrm " +
                (host.unit_folder / "default.target.wants" / "tavrin-node.service").string() +
                "\n");
  // Uninstall with its flag true prints the plan only, so the unit written by the install above
  // must still be there.
  EXPECT_TRUE(fs::exists(unit));
  for (int twice = 0; twice < 2; ++twice) {  // the second time there is nothing left to remove
    out.str("");
    ASSERT_TRUE(
        service_command(t / "data", ServiceAction{ServiceAction::Uninstall{false}}, host, out));
    EXPECT_EQ(out.str(), "Done.\n");
    EXPECT_FALSE(fs::exists(unit));
  }

  // Copies are changed, not `host`, so each error is met alone: this one has a program but no unit
  // folder, and `lost` further down has a folder but no program.
  ServiceHost homeless = host;
  homeless.unit_folder.clear();
  auto r = service_command(t / "data", ServiceAction{install_of()}, homeless, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "cannot find your configuration folder for the systemd user unit: set HOME or "
            "XDG_CONFIG_HOME");
  ServiceHost lost = host;
  lost.program.reset();
  EXPECT_EQ(service_command(t / "data", ServiceAction{install_of()}, lost, out).error().message,
            "cannot find this program's own file");
}

// With a user manager the unit is enabled, started and later stopped through systemctl; a stand-in
// systemctl on PATH records what it was asked and can fail.
TEST(SignIn, UserManagerCallsThroughSystemctl) {
  TempFolder t;
  fs::create_directories(t / "bin");
  const fs::path log = t / "calls";
  write_script(t / "bin" / "systemctl", "echo \"$*\" >> '" + log.string() + "'\n[ -e '" +
                                            (t / "fail").string() + "' ] && exit 4\nexit 0\n");
  // Must stay alive for all the service_command calls below, as systemctl is looked up through
  // PATH.
  PathInFront path(t / "bin");
  ServiceHost host{
      fs::path("/opt/tavrin/tavrin-node"), t / "config" / "systemd" / "user", true, false, {}};
  std::ostringstream out;

  ASSERT_TRUE(service_command(t / "data", ServiceAction{install_of()}, host, out));
  EXPECT_EQ(out.str(), "Done.\nIt starts when you sign in.\n");
  EXPECT_EQ(slurp(log),
            "--user daemon-reload\n--user enable tavrin-node.service\n--user restart "
            "tavrin-node.service\n");

  out.str("");
  ASSERT_TRUE(
      service_command(t / "data", ServiceAction{ServiceAction::Uninstall{false}}, host, out));
  EXPECT_EQ(out.str(), "Done.\n");
  // The log is never emptied, so the three install lines come first and uninstall adds a single
  // fourth one. That one call both disables and stops the service.
  EXPECT_EQ(slurp(log),
            "--user daemon-reload\n--user enable tavrin-node.service\n--user restart "
            "tavrin-node.service\n"
            "--user disable --now tavrin-node.service\n");
  EXPECT_FALSE(fs::exists(host.unit_folder / "tavrin-node.service"));

  // A failing systemctl ends the install with its command line; the unit written before stays.
  std::ofstream(t / "fail") << "";
  out.str("");
  auto r = service_command(t / "data", ServiceAction{install_of()}, host, out);
  ASSERT_FALSE(r);
  // daemon-reload is the first run of the plan, so its failure also keeps enable and restart from
  // being asked for.
  EXPECT_EQ(r.error().message, "systemctl --user daemon-reload failed (exit code: 4)");
  // "Done." is printed only once the whole plan has been carried out, so a failed install prints
  // nothing.
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(fs::exists(host.unit_folder / "tavrin-node.service"));
}

// systemd itself reads the unit that install writes, when systemd-analyze is on this machine.
TEST(SignIn, SystemdAcceptsTheUnit) {
  auto analyze = tavrin::test_support::on_path("systemd-analyze");
  if (!analyze) FAIL() << "systemd-analyze is not installed";
  TempFolder t;
  fs::create_directories(t / "run");
  // The runtime folder of a systemd user session is expected to belong to the user alone, hence
  // access for the owner only.
  fs::permissions(t / "run", fs::perms::owner_all);
  // ExecStart must name a program that exists.
  write_script(t / "tavrin node", "exit 0\n");
  ServiceHost host{t / "tavrin node", t / "config" / "systemd" / "user", false, false, {}};
  std::ostringstream out;
  // The percent sign, dollar sign, quotes and spaces in the folder names put the escaping in front
  // of systemd's real parser, not just the golden text.
  ASSERT_TRUE(service_command(t / "data 50% $HOME", ServiceAction{install_of(t / "panel \"q\"")},
                              host, out));
  // The environment points systemd at the scratch home, runtime and configuration folders instead
  // of those of the user who runs the test.
  tavrin::test_support::Program verify(
      analyze->string(), {"verify", "--user", (host.unit_folder / "tavrin-node.service").string()},
      {"HOME=" + t.path.string(), "XDG_RUNTIME_DIR=" + (t / "run").string(),
       "XDG_CONFIG_HOME=" + (t / "config").string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(verify.finish(), 0) << verify.err;
  // An exit code of 0 is not enough: a warning about the unit on the error stream fails the test
  // too.
  EXPECT_EQ(verify.err, "");
}
