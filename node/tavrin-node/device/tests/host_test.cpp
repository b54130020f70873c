// The computer's snapshot, the overview, the node's services and logs, stopping its own processes
// and the listening ports: each step on fixed input, the routes on this test's own processes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "route_call.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/this_process.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::device {
namespace {

using api::http::verb;
using testing::body_of;
using testing::call;
using testing::From;

// Every row gets owner 1000 and, unless a caller passes one, parent 1, so it stays outside the
// agent's tree until a test gives it the agent's pid or a descendant's as parent.
ProcessFacts process(std::uint32_t pid, float cpu, std::uint64_t memory,
                     std::optional<std::uint32_t> parent = 1) {
  ProcessFacts p;
  p.pid = pid;
  p.name = "p" + std::to_string(pid);
  p.cpu = cpu;
  p.memory = memory;
  p.parent = parent;
  p.owner = 1000;
  return p;
}

TEST(HostSamples, GpuLinesAndTheirAggregates) {
  // The first two lines must parse despite a carriage return and uneven blanks around the commas.
  // Each later one breaks one rule and is skipped without spoiling the rest: four fields instead
  // of five, a word for a number, a negative memory figure, an empty line.
  const auto gpus = parse_gpu_lines(
      "RTX A, 10, 100, 8192, 50\r\n"
      "RTX B,30 ,200,8192, 70\n"
      "only, 4, pieces, here\n"
      "bad, ten, 1, 2, 3\n"
      "neg, 1, -1, 2, 3\n"
      "\n");
  ASSERT_EQ(gpus.size(), 2u);
  // The two memory columns are scaled by 1,048,576: 100 becomes 104,857,600 and 8192 becomes
  // 8,589,934,592.
  EXPECT_EQ(gpus[0], (GpuSample{"RTX A", 10, 104'857'600, 8'589'934'592, 50}));
  EXPECT_EQ(gpus[1].name, "RTX B");

  HostState state;
  state.memory_total = 1000;
  state.memory_available = 250;
  // Loopback traffic must stay out of the totals: its 9000 bytes over 5 seconds would add 1800 to
  // both rates checked below.
  state.network["lo"] = {9000, 9000, 0, 0};
  state.network["eth0"] = {1500, 700, 500, 1000};  // sent went back: counts as 0
  record_sample(state, gpus, 1234, 5);
  const auto& s = state.samples.back();
  // Load is the mean over the cards, (10 + 30) / 2, while temperature is the highest one and
  // memory is a sum: 100 + 200 units of 1,048,576 bytes.
  EXPECT_EQ(s.gpu, 20.0f);
  EXPECT_EQ(s.gpu_hottest, 70.0f);
  EXPECT_EQ(s.gpu_memory_used, 314'572'800u);
  EXPECT_EQ(s.gpu_memory_total, 2 * 8'589'934'592u);
  EXPECT_EQ(s.memory_used, 750u);
  // The rate is the growth of eth0's counter divided by the interval: (1500 - 500) / 5 = 200.
  EXPECT_EQ(s.net_in, 200u);
  EXPECT_EQ(s.net_out, 0u);
  EXPECT_EQ(state.gpus, gpus);

  // Without a GPU every GPU figure is null; the keys come in byte order.
  record_sample(state, {}, 1, 5);
  // The whole text is compared, so a renamed key, a missing null or a changed number format fails
  // here. The network counters were not touched since the first sample, which is why net_in is 200
  // again.
  EXPECT_EQ(
      sample_json(state.samples.back()).dump(),
      R"({"at_ms":1,"cpu":0.0,"gpu":null,"gpu_hottest":null,"gpu_memory_total":null,"gpu_memory_used":null,)"
      R"("memory_total":1000,"memory_used":750,"net_in":200,"net_out":0})");
  // Each sample replaces the list of cards, so cards that are no longer reported do not linger
  // from the call before.
  EXPECT_TRUE(state.gpus.empty());
  // A NaN temperature never wins; shortest float text.
  record_sample(state,
                {{"x", 0.1f, 0, 0, std::numeric_limits<float>::quiet_NaN()}, {"y", 0.1f, 0, 0, 40}},
                2, 5);
  // NaN stands first in the list: a running maximum seeded with it would keep it, because every
  // comparison with NaN is false.
  EXPECT_EQ(state.samples.back().gpu_hottest, 40.0f);
  // Widening 0.1f to double and printing that would give 0.10000000149011612, so the text has to
  // be made from the float itself.
  EXPECT_EQ(float_json(0.1f).dump(), "0.1");
  // JSON has no way to write infinity, so it becomes null like a missing figure.
  EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
}

TEST(HostSamples, RingKeepsTheNewestSixty) {
  HostState state;
  // One sample more than the ring holds: the 61st pushes out the one stamped 1, leaving 2 to 61
  // with the oldest in front.
  for (std::uint64_t i = 1; i <= 61; ++i) record_sample(state, {}, i, 5);
  ASSERT_EQ(state.samples.size(), 60u);
  EXPECT_EQ(state.samples.front().at_ms, 2u);
  EXPECT_EQ(state.samples.back().at_ms, 61u);
}

TEST(HostSamples, ProcessSharesComeFromTimeSpentSinceTheLastRefresh) {
  HostState state;
  // A process is told apart by its pid together with its start time; the name and the parent play
  // no part in these checks.
  auto entry = [](std::uint32_t pid, std::uint64_t start, std::chrono::milliseconds spent) {
    platform::ProcessEntry e;
    e.pid = pid;
    e.parent = 1;
    e.start_seconds = start;
    e.cpu_time = spent;
    e.name = "n";
    return e;
  };
  int looked_up = 0;
  // The lambda below captures nothing, so it can convert to a plain function pointer. A static
  // variable may be used without a capture, which is how the lambda reaches this test's counter;
  // it must be set before the first call.
  static int* counter = nullptr;
  counter = &looked_up;
  auto command_line = [](std::uint32_t pid) -> std::vector<std::string> {
    ++*counter;
    return {"prog" + std::to_string(pid)};
  };
  // The first table only lays down the starting processor times. No time has passed yet, so there
  // is nothing to work a share out from.
  take_process_table(
      state,
      {entry(10, 100, std::chrono::milliseconds(0)), entry(11, 100, std::chrono::milliseconds(0))},
      std::chrono::seconds(0), command_line);
  // Pid 10 keeps its start time and gains 2500 ms within 5 s, which is 50 percent. Pid 11 comes
  // back with start 200 instead of 100, so its 900 ms must not be set against the old process's
  // time.
  take_process_table(state,
                     {entry(10, 100, std::chrono::milliseconds(2500)),
                      entry(11, 200, std::chrono::milliseconds(900))},
                     std::chrono::seconds(5), command_line);
  EXPECT_FLOAT_EQ(state.processes.at(10).cpu, 50.0f);
  // Pid 11 started anew (its id was reused): no share yet, its command line read again.
  EXPECT_EQ(state.processes.at(11).cpu, 0.0f);
  // Two lookups for the first table and one for the new pid 11; pid 10 is still the same process
  // and keeps the command line read before.
  EXPECT_EQ(looked_up, 3);
  // A pid absent from the newest table is dropped, so the map does not grow with processes that
  // have ended.
  take_process_table(state, {entry(10, 100, std::chrono::milliseconds(2500))},
                     std::chrono::seconds(5), command_line);
  EXPECT_FALSE(state.processes.contains(11));
}

TEST(HostOverview, BusiestThirtyAndProcessorCounts) {
  HostState state;
  // Pids 2 to 101 get ten shares, 0 to 9, with ten processes each, and their memory equals their
  // pid so that ties are decided by it. The top thirty are therefore shares 9, 8 and 7, and pid 7
  // is the last of them.
  for (std::uint32_t pid = 2; pid < 102; ++pid)
    state.processes[pid] = process(pid, static_cast<float>(pid % 10), pid);
  // A NaN share would break the strict ordering a sort relies on if it were compared with a plain
  // less-than, so the mix has to include one.
  state.processes[50].cpu = std::numeric_limits<float>::quiet_NaN();
  state.processes[7].command_line = {"prog", "a", "b", "c", "d", "e"};
  state.processes[7].owner = 1000;
  state.processes[2].owner = std::nullopt;
  // A processor counts as busy only above 50: 51 does and exactly 50 does not, which gives the
  // busy count of 1 below.
  state.processors = {51.0f, 50.0f};

  HostFacts facts{"box", "Linux", "0.1.0", 42, {}};
  const auto j = host_overview(state, 7, facts);
  EXPECT_EQ(j["process_count"], 100);
  const auto& rows = j["processes"];
  ASSERT_EQ(rows.size(), 30u);
  // Neighbouring rows are compared pairwise: the share falls, or it is equal and the memory does
  // not rise.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double a = rows[i - 1]["cpu"], b = rows[i]["cpu"];
    EXPECT_TRUE(a > b || (a == b && rows[i - 1]["memory"] >= rows[i]["memory"])) << i;
  }
  EXPECT_EQ(rows[0]["pid"], 99);  // cpu 9, the most memory among them
  const auto seven =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r["pid"] == 7; });
  ASSERT_NE(seven, rows.end());
  // Only the first four words of the six-word command line are shown.
  EXPECT_EQ((*seven)["cmd"], "prog a b c");
  EXPECT_EQ((*seven)["node"], true);
  // The row is the agent itself, so its owner is equal to the agent's owner.
  EXPECT_EQ((*seven)["mine"], true);
  EXPECT_EQ(j["cores"], 2);
  EXPECT_EQ(j["busy"], 1);
  EXPECT_EQ(j["every"], 5);
  EXPECT_EQ(j["uptime"], 42);
  EXPECT_EQ(j["gpus"], nlohmann::json::array());

  // A process whose share is not a number sorts after every number.
  HostState two;
  two.processes[3] = process(3, std::numeric_limits<float>::quiet_NaN(), 9);
  two.processes[4] = process(4, 0, 1);
  const auto both = busiest_processes(two, 1, std::nullopt);
  // Pid 4 has a share of 0 and less memory, yet it comes first: memory is looked at only when the
  // shares are equal.
  EXPECT_EQ(both.rows[0]["pid"], 4);
  EXPECT_TRUE(both.rows[1]["cpu"].is_null());
  EXPECT_EQ(both.rows[1]["mine"], false);  // the agent's owner is unknown
  // With no processor readings the count is held at 1 instead of 0.
  EXPECT_EQ(host_overview(HostState{}, 1, facts)["cores"], 1);
}

TEST(HostOverview, DisksOncePerNameOutsideTheSystemsOwnMounts) {
  // A quarter of each disk is available, so used must come out as three quarters: 75 of 100 for
  // the root disk.
  auto disk = [](std::string mount, std::uint64_t total, std::string name) {
    return platform::Disk{mount, total / 4, total, std::move(name), false};
  };
  // Of two mounts with the same name the first one given wins, so /home gives way to /. The disk
  // of size 0 and the mounts under /snap, /run and /boot are dropped as well, leaving / and /data
  // in their given order.
  const auto kept = overview_disks(
      {disk("/", 100, "/dev/sda1"), disk("/home", 50, "/dev/sda1"), disk("/empty", 0, "x"),
       disk("/snap/core", 10, "/dev/loop0"), disk("/run/user/1000", 10, "tmpfs"),
       disk("/boot/efi", 10, "/dev/sda2"), disk("/data", 80, "/dev/sdb1")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].mount_point, "/");
  EXPECT_EQ(kept[1].mount_point, "/data");
  HostFacts facts{"", "", "1.2", 0, kept};
  EXPECT_EQ(host_overview(HostState{}, 1, facts)["disks"][0].dump(),
            R"({"mount":"/","total":100,"used":75})");
}

TEST(HostServices, LogTailsAndDayNames) {
  test_support::TempFolder tmp;
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the file is read. Binary mode writes the carriage returns exactly as given.
    std::ofstream(tmp / "crlf.log", std::ios::binary) << "one\r\ntwo\r\n\r\nthree\r\n";
    auto t = read_file_tail(tmp / "crlf.log", 65'536);
    ASSERT_TRUE(t);
    // Carriage returns and the final line break are gone, but the blank line in the middle stays.
    EXPECT_EQ(t->text, "one\ntwo\n\nthree");
    EXPECT_FALSE(t->cut);
  }
  std::string big(70'000, 'a');
  // Marks index 4464, the first byte of the last 65,536, so a tail that starts one byte off is
  // noticed.
  big[70'000 - 65'536] = 'B';
  std::ofstream(tmp / "big.log", std::ios::binary) << big;
  auto t = read_file_tail(tmp / "big.log", 65'536);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text.size(), 65'536u);
  EXPECT_EQ(t->text.front(), 'B');
  EXPECT_TRUE(t->cut);
  // A cut inside a character leaves a replacement character.
  std::ofstream(tmp / "utf.log", std::ios::binary) << "\xc3\xa9z";
  // The file holds three bytes, C3 A9 7A. The last two begin with A9, the second half of a
  // character, which becomes U+FFFD; the z after it is untouched.
  EXPECT_EQ(read_file_tail(tmp / "utf.log", 2)->text, "\xef\xbf\xbdz");
  // A file that cannot be found gives no tail at all, which a caller can tell from the empty text
  // of an empty file.
  EXPECT_FALSE(read_file_tail(tmp / "missing.log", 10));

  using namespace std::chrono;
  // The two numbers are days back from the date, the second one excluded: 0 to 3 gives today and
  // the two days before, oldest first, here across a leap day.
  EXPECT_EQ(day_names(year{2024} / March / 2, 0, 3),
            (std::vector<std::string>{"2024-02-29", "2024-03-01", "2024-03-02"}));
  EXPECT_EQ(day_names(year{2024} / March / 2, 1, 2), (std::vector<std::string>{"2024-03-01"}));
  // Three billion days back is millions of years before the earliest year the calendar type can
  // hold, so the answer is empty, not wrapped-around dates.
  EXPECT_TRUE(day_names(year{2024} / March / 2, 3'000'000'000, 3'000'000'002).empty());
}

TEST(HostServices, EnginesAndTreeUsage) {
  HostState state;
  state.processes[7] = process(7, 1, 100);
  // Pid 20 hangs below the agent, pid 7, and the next rows extend the chain to 7, 20, 21, 22.
  state.processes[20] = process(20, 2, 10, 7);
  state.processes[20].name = "tavrin-engine.exe";
  state.processes[21] = process(21, 3, 20, 20);  // the engine's child
  state.processes[22] = process(22, 4, 40, 21);
  state.processes[30] = process(30, 1, 1, 99);
  state.processes[30].name = "tavrin-engine";  // not started by this agent
  // Parent links that form a loop count each process once.
  state.processes[40] = process(40, 1, 1, 41);
  state.processes[41] = process(41, 1, 2, 40);

  // The root and all its descendants are added up: memory 10 + 20 + 40 = 70 and shares 2 + 3 + 4 =
  // 9.
  const auto u = tree_usage(state, 20);
  EXPECT_EQ(u.memory, 70u);
  EXPECT_FLOAT_EQ(u.cpu, 9.0f);
  // Pids 40 and 41 name each other as parent. Each is counted once, 1 + 2 = 3; following the links
  // without remembering visited pids would never end.
  EXPECT_EQ(tree_usage(state, 40).memory, 3u);
  EXPECT_EQ(tree_usage(state, 999).memory, 0u);

  // The worker record for pid 555 has no process in the state, so it gets no row. That leaves the
  // node, its engine and the worker on pid 22.
  const auto list =
      services_list(state, 7, false,
                    {WorkerRecord{"train a", "/x.log", "/batch/v1/jobs/j/stop", "batch", 22},
                     WorkerRecord{"gone", "/y.log", std::nullopt, "batch", 555}});
  ASSERT_EQ(list.size(), 3u);
  // The node's row shows its own memory of 100, not the 170 of its whole tree, because the engines
  // below it have rows of their own.
  EXPECT_EQ(
      list[0].dump(),
      R"({"cpu":1.0,"key":"node","kind":"node","label":"","log":null,"memory":100,"name":"tavrin-node","pid":7,"since":0,"stop":null})");
  // The .exe ending is taken off the name, so an engine is listed alike on every platform.
  EXPECT_EQ(list[1]["name"], "tavrin-engine");
  EXPECT_EQ(list[1]["key"], "20");
  EXPECT_EQ(list[1]["memory"], 70);
  EXPECT_EQ(list[2]["label"], "train a");
  // The log field carries the key to ask for the log with, not the path of the file.
  EXPECT_EQ(list[2]["log"], "22");
  EXPECT_EQ(list[2]["stop"], "/batch/v1/jobs/j/stop");

  // Only the agent's own engines and worker children may be stopped.
  const std::vector<WorkerRecord> workers{{"w", "/w.log", std::nullopt, "batch", 21},
                                          {"old", "/o.log", std::nullopt, "batch", 30}};
  // Pid 20 passes without a worker record: its name marks it as an engine and its parent is the
  // agent.
  EXPECT_TRUE(is_own_process(state, 7, 20, workers));
  EXPECT_FALSE(
      is_own_process(state, 7, 21, workers));  // a worker record, but not the agent's child
  EXPECT_FALSE(is_own_process(state, 7, 30, workers));  // its id was reused by another's process
  // Pid 22 descends from the engine, but it is neither a direct child of the agent nor named in
  // these records.
  EXPECT_FALSE(is_own_process(state, 7, 22, workers));
  EXPECT_FALSE(is_own_process(state, 7, 7, workers));
}

TEST(HostServices, WorkerListKeepsTheNewest32) {
  // The worker list belongs to the whole program, so records from other tests may already be in
  // it. Adding 40 pushes them all out, and the result does not depend on which tests ran before.
  for (int i = 0; i < 40; ++i)
    register_worker({"kept-" + std::to_string(i), "/w.log", std::nullopt, "batch",
                     static_cast<std::uint32_t>(1000 + i)});
  const auto workers = list_workers();
  ASSERT_EQ(workers.size(), 32u);
  // The first eight of the 40 are gone and the rest keep the order they were added in: kept-8 to
  // kept-39.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(workers[i].name, "kept-" + std::to_string(i + 8));
}

TEST(HostPorts, ParsersAndPortObjects) {
  // A case without an address is a line the parser must refuse; its protocol and port are then not
  // looked at.
  struct Case {
    std::string line;
    std::optional<std::string> address;
    std::string protocol;
    std::uint16_t port = 0;
  };
  // Refused are a connection that is established and not listening, a port that is missing or
  // above 65535, and the heading line. IPv6 addresses lose their brackets and turn the protocol
  // into tcp6. UDP has no state column, so its pid stands one column earlier.
  const std::vector<Case> netstat{
      {"  TCP    0.0.0.0:135    0.0.0.0:0    LISTENING    1234", "0.0.0.0", "tcp", 135},
      {"  TCP    [::]:135    [::]:0    LISTENING    1234", "::", "tcp6", 135},
      {"  TCP    10.0.0.1:5000  10.0.0.2:443  ESTABLISHED  1234", std::nullopt, "", 0},
      {"  UDP    127.0.0.1:5353  *:*  +77", "127.0.0.1", "udp", 5353},
      {"  UDP    noport  *:*  77", std::nullopt, "", 0},
      {"  UDP    1.2.3.4:70000  *:*  77", std::nullopt, "", 0},
      {"  Proto  Local Address  Foreign Address  State", std::nullopt, "", 0},
  };
  for (const auto& c : netstat) {
    SCOPED_TRACE(c.line);
    auto s = parse_netstat_line(c.line);
    ASSERT_EQ(s.has_value(), c.address.has_value());
    // A refused line leaves nothing to read, and dereferencing the empty optional would be
    // undefined.
    if (!s) continue;
    EXPECT_EQ(s->address, *c.address);
    EXPECT_EQ(s->protocol, c.protocol);
    EXPECT_EQ(s->port, c.port);
  }
  EXPECT_EQ(parse_netstat_line("TCP 0.0.0.0:135 0.0.0.0:0 LISTENING 1234")->pid, 1234u);

  // The kernel prints the address as a little-endian hex word, so 0100007F reads backwards as
  // 127.0.0.1. Port 1F90 is 8080, state 0A means listening, and 4242 is the socket's inode number.
  const std::string tcp_listen =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0";
  auto s = parse_proc_net_line(tcp_listen, "tcp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->address, "127.0.0.1");
  EXPECT_EQ(s->port, 8080);
  // The line names no process, only the inode. That number is kept as the key by which a holder
  // can be found, and the pid stays empty.
  EXPECT_EQ(s->key, 4242u);
  EXPECT_FALSE(s->pid);
  std::string connected = tcp_listen;
  // State 01 is an established connection; everything else in the line stays the same, so the
  // state alone decides.
  connected.replace(connected.find(" 0A "), 4, " 01 ");
  EXPECT_FALSE(parse_proc_net_line(connected, "tcp"));
  EXPECT_TRUE(parse_proc_net_line(connected, "udp"));  // every udp line counts
  EXPECT_FALSE(
      parse_proc_net_line("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                          "retrnsmt   uid  timeout inode",
                          "tcp"));
  // Each group of eight digits is a little-endian word of its own: the last one, 01000000, gives
  // the final 1 of ::1.
  auto v6 = parse_proc_net_line(
      "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 0:0 "
      "00:0 0 0 0 77 1",
      "tcp6");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "::1");
  // G is not a hex digit, and the next line has x where the inode belongs. Either one makes the
  // whole line invalid.
  EXPECT_FALSE(parse_proc_net_line("   0: 0100007G:1F90 0:0 0A 0 0 0 0 0 77 1", "tcp"));
  EXPECT_FALSE(parse_proc_net_line("   0: 0100007F:1F90 0:0 0A 0 0 0 0 0 x 1", "tcp"));

  EXPECT_EQ(address_reach("0.0.0.0"), "everyone");
  EXPECT_EQ(address_reach("::"), "everyone");
  // The whole 127 range counts as this computer, not just 127.0.0.1.
  EXPECT_EQ(address_reach("127.0.0.53"), "this_computer");
  EXPECT_EQ(address_reach("::1"), "this_computer");
  EXPECT_EQ(address_reach("192.168.1.10"), "one_network");
  // A bare 127 without a dot is no loopback address, so it falls through to the default answer.
  EXPECT_EQ(address_reach("127"), "one_network");

  // The same number fills both the key and the pid, which lets the holder map below be keyed by
  // small pids.
  auto net = [](std::string a, std::string proto, std::uint16_t port, std::uint32_t pid) {
    return ListeningSocket{std::move(a), std::move(proto), pid, port, pid};
  };
  // Five sockets give four objects: the two on tcp port 80 at the same address are merged though
  // their pids differ. The order is by port and then by protocol, so tcp 53 precedes udp 53
  // although it was given later.
  const auto objects =
      port_objects({net("0.0.0.0", "udp", 53, 5), net("0.0.0.0", "tcp", 80, 5),
                    net("0.0.0.0", "tcp", 80, 6), net("0.0.0.0", "tcp", 53, 9), *s},
                   {{5, Holder{5, "nginx"}}, {9, Holder{9, ""}}});
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(
      objects[0].dump(),
      R"({"address":"0.0.0.0","pid":9,"port":53,"program":"","proto":"tcp","reach":"everyone"})");
  EXPECT_EQ(objects[1]["proto"], "udp");
  EXPECT_EQ(objects[1]["program"], "nginx");
  EXPECT_EQ(objects[2]["port"], 80);
  // This socket came from the kernel's table without a pid, so pid and program are null. A holder
  // that is known but has no name shows an empty string instead, as in the first object.
  EXPECT_EQ(objects[3]["pid"], nullptr);
  EXPECT_EQ(objects[3]["program"], nullptr);
  EXPECT_EQ(port_objects({}, {}), nlohmann::json::array());
}

// Every route answers only this device's own page.
TEST(HostRoutes, RefuseEveryCallerButThisDevicesPage) {
  const auto router = host_routes([] { return std::string(); });
  // A host outside loopback, a host without a port, no host, a foreign origin, and a false flag:
  // each is enough to be refused, even when the rest of the caller is in order.
  const std::vector<From> strangers{{"192.168.1.5:7600", "", true},
                                    {"127.0.0.1", "", true},  // no port
                                    {"", "", true},
                                    {"127.0.0.1:7600", "http://evil.example", true},
                                    {"127.0.0.1:7600", "", false}};
  for (const auto& from : strangers) {
    for (auto [method, target] :
         {std::pair{verb::get, "/host/v1"}, std::pair{verb::get, "/host/v1/ports"},
          std::pair{verb::post, "/host/v1/processes/5/stop"},
          std::pair{verb::get, "/host/v1/services"},
          std::pair{verb::get, "/host/v1/services/node/log"}}) {
      SCOPED_TRACE(std::string(target) + " host=" + from.host + " origin=" + from.origin);
      const auto r = call(router, method, target, {}, from);
      EXPECT_EQ(r.status, 403u);
      // The empty body sets this refusal apart from the stop route's own 403, which explains
      // itself in an error field.
      EXPECT_EQ(r.body, "");
    }
  }
  auto overview = [&] {
    return call(router, verb::get, "/host/v1", {},
                From{"localhost:7600", "http://localhost:7600", true});
  };
  // The sampler's first tick runs at once on its own thread.
  EXPECT_TRUE(test_support::eventually([&] { return body_of(overview())["looks"].size() >= 1; },
                                       std::chrono::seconds(10)));
  // Asked again after the wait, so that the checks run on an answer given once a sample exists.
  const auto ok = overview();
  ASSERT_EQ(ok.status, 200u);
  const auto j = body_of(ok);
  EXPECT_EQ(j["node"], "0.1.0");
  EXPECT_GE(j["cores"], 1);
  EXPECT_EQ(ok.header("cache-control"), "no-store");
}

// A port this test opens is in the list; the agent's version shows as `node`.
TEST(HostRoutes, PortsAndOverviewOnThisComputer) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Both sockets stay open until the test ends, since a
  // closed one would no longer be listed.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Bound to all addresses, so its reach must be everyone, in contrast to the loopback socket
  // above.
  boost::asio::ip::udp::socket udp(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
  const auto tcp_port = acceptor.local_endpoint().port();
  const auto udp_port = udp.local_endpoint().port();
  const auto router = host_routes([] { return std::string("2.5.0"); });
  const auto j = body_of(call(router, verb::get, "/host/v1/ports"));
  EXPECT_EQ(j["here"], true);
  bool tcp_seen = false, udp_seen = false;
  for (const auto& p : j["ports"]) {
    if (p["port"] == tcp_port && p["proto"] == "tcp" && p["address"] == "127.0.0.1" &&
        p["reach"] == "this_computer")
      tcp_seen = true;
    if (p["port"] == udp_port && p["proto"] == "udp" && p["reach"] == "everyone") udp_seen = true;
  }
  EXPECT_TRUE(tcp_seen) << j.dump();
  EXPECT_TRUE(udp_seen) << j.dump();
  EXPECT_EQ(body_of(call(router, verb::get, "/host/v1"))["node"], "2.5.0");
}

// Stopping: only the agent's own engines and workers; the answers for everything else.
TEST(HostRoutes, StopsOnlyTheNodesOwnProcesses) {
  test_support::TempFolder tmp;
  const auto router = host_routes({});
  const std::string self = std::to_string(platform::this_process_id());
  auto stop = [&](const std::string& pid) {
    return call(router, verb::post, "/host/v1/processes/" + pid + "/stop");
  };

  for (const std::string& pid : std::vector<std::string>{"0", "1", self}) {
    const auto r = stop(pid);
    EXPECT_EQ(r.status, 403u) << pid;
    EXPECT_EQ(body_of(r)["error"], "this process is not stopped from here");
  }
  EXPECT_EQ(stop("abc").status, 400u);
  // The number does not fit in 32 bits, so it is rejected as malformed, not cut down to some other
  // process's id.
  EXPECT_EQ(stop("99999999999").status, 400u);
  const auto gone = stop("4194304");  // above the kernel's largest process id
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(body_of(gone)["error"], "no such process");

  // A child that is neither an engine nor a worker of the node is left alone.
  auto other = platform::ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(other) << other.error().message;
  const auto refused = stop(std::to_string(other->pid()));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(body_of(refused)["error"], "this process is not stopped from here");
  // An empty result means that the child is still running: the refusal sent it no signal.
  EXPECT_FALSE(other->try_wait());

  // An engine the node started is stopped.
  std::filesystem::copy_file("/bin/sleep", tmp / "tavrin-engine-test");
  // The program is the same sleep, but the copy's file name begins with tavrin-engine. The name
  // and the parent together make it an engine of the node.
  auto engine = platform::ChildProcess::spawn((tmp / "tavrin-engine-test").string(), {"30"});
  ASSERT_TRUE(engine) << engine.error().message;
  const auto stopped = stop(std::to_string(engine->pid()));
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(body_of(stopped)["stopping"], engine->pid());
  // 128 + 15 stands for an end by SIGTERM. Had the wait run out and killed the process, the code
  // would be 128 + 9.
  EXPECT_EQ(engine->wait_or_kill(5), 128 + 15);

  // So is a worker it keeps, and its log is read by its id.
  auto worker = platform::ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(worker);
  const std::string wpid = std::to_string(worker->pid());
  std::ofstream(tmp / "worker.log", std::ios::binary) << "step 1\r\nstep 2\r\n";
  register_worker({"tune", tmp / "worker.log", "/batch/v1/jobs/j1/stop", "batch",
                   static_cast<std::uint32_t>(worker->pid())});
  // The services list is built from sampled processes, so a tick is forced to bring the new worker
  // into the sample.
  sampler_tick();
  const auto services = body_of(call(router, verb::get, "/host/v1/services"));
  EXPECT_EQ(services["services"][0]["key"], "node");
  EXPECT_EQ(services["services"].back()["key"], wpid);
  EXPECT_EQ(stop(wpid).status, 200u);
  // Waiting also reaps the child. Until then an ended process still holds its id and can still
  // show up in the process table.
  EXPECT_EQ(worker->wait_or_kill(5), 128 + 15);

  // The ended worker leaves the list; its log stays readable while its record is kept.
  sampler_tick();
  const auto after = body_of(call(router, verb::get, "/host/v1/services"));
  for (const auto& s : after["services"]) EXPECT_NE(s["key"], wpid);
  // The log is found through the worker's record, not through a live process, and is cleaned up
  // like any tail: no carriage returns and no final line break.
  EXPECT_EQ(body_of(call(router, verb::get, "/host/v1/services/" + wpid + "/log")).dump(),
            R"({"cut":false,"log":"step 1\nstep 2"})");
  // The parameter may stand anywhere in the query. It turns the answer from JSON with a tail into
  // a plain text download.
  for (const std::string query : {"?x=1&all=1", "?all=1"}) {
    const auto whole = call(router, verb::get, "/host/v1/services/" + wpid + "/log" + query);
    EXPECT_EQ(whole.body, "step 1\nstep 2");
    EXPECT_EQ(whole.header("content-disposition"),
              "attachment; filename=\"tavrin-" + wpid + ".log\"");
    EXPECT_EQ(whole.header("content-type"), "text/plain; charset=utf-8");
  }
  // Name and value must match exactly, including case; anything else is ignored and the usual JSON
  // tail is sent.
  for (const std::string query : {"?all=1x", "?ALL=1"})
    EXPECT_EQ(call(router, verb::get, "/host/v1/services/" + wpid + "/log" + query)
                  .header("content-type"),
              "application/json");
  // The node itself, an id without a record and a key that is no number all get the same answer.
  for (const std::string key : {"node", "123456789", "abc"}) {
    const auto none = call(router, verb::get, "/host/v1/services/" + key + "/log");
    EXPECT_EQ(none.status, 404u) << key;
    EXPECT_EQ(body_of(none)["error"], "that service keeps no log here");
  }
  other->kill();
}

TEST(HostRoutes, AnEndedWorkersIdNamesNoServiceOfIt) {
  // A worker waited for has given up its id: another child of the node that takes the id is not
  // shown as the worker's live service, nor stopped as it; the worker's log stays readable.
  test_support::TempFolder tmp;
  const auto router = host_routes({});
  // One process plays both parts: its id is registered as a worker and then ended while the
  // process runs on, which looks just like an id taken over by another child.
  auto taker = platform::ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(taker) << taker.error().message;
  const std::string pid = std::to_string(taker->pid());
  std::ofstream(tmp / "ended.log", std::ios::binary) << "done\n";
  register_worker({"ended", tmp / "ended.log", "/batch/v1/jobs/j2/stop", "batch",
                   static_cast<std::uint32_t>(taker->pid())});
  // Ending the worker keeps the record for its log but cuts its tie to the live process with that
  // id.
  end_worker(static_cast<std::uint32_t>(taker->pid()));
  sampler_tick();
  for (const auto& s : body_of(call(router, verb::get, "/host/v1/services"))["services"])
    EXPECT_NE(s["key"], pid);
  EXPECT_EQ(call(router, verb::post, "/host/v1/processes/" + pid + "/stop").status, 403u);
  // Still running, so the refused stop did not reach it.
  EXPECT_FALSE(taker->try_wait());
  EXPECT_EQ(body_of(call(router, verb::get, "/host/v1/services/" + pid + "/log")).dump(),
            R"({"cut":false,"log":"done"})");
  taker->kill();
}

}  // namespace
}  // namespace tavrin::device
