// A cluster of `serve` members on loopback, made and driven from the command line.
#include "tavrin/test_support/serve_cluster.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::test_support {

namespace fs = std::filesystem;
using namespace std::chrono;

std::vector<std::string> member_env(const fs::path& folder, std::vector<std::string> more) {
  const char* path = std::getenv("PATH");
  // Built from nothing rather than inherited: apart from PATH, no variable of the test's own shell
  // reaches a member, and HOME lies inside the test's folder.
  std::vector<std::string> env{"HOME=" + (folder / "home").string(),
                               "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                               "ASAN_OPTIONS=detect_leaks=0"};
  env.insert(env.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return env;
}

ServeCluster::Settings engine_member_settings(const fs::path& node, const fs::path& folder,
                                              const std::string& engine_dir) {
  ServeCluster::Settings settings;
  settings.node = node;
  settings.folder = folder;
  settings.env = member_env(
      folder, {"TAVRIN_LOG_FILTER=info", "TAVRIN_ENGINE=" + engine_dir + "/tavrin-engine"});
  return settings;
}

ServeCluster::Settings worker_member_settings(const fs::path& node, const fs::path& folder,
                                              const std::string& engine_dir,
                                              std::vector<std::string> more) {
  fs::create_directories(folder / "train");
  // Creating a link that exists would throw, so a second call with the same folder keeps the first
  // link.
  if (!fs::exists(folder / "train" / "tavrin_train"))
    fs::create_directory_symlink(TAVRIN_WORKER_PACKAGE, folder / "train" / "tavrin_train");
  std::vector<std::string> env{"TAVRIN_ENGINE=" + engine_dir + "/tavrin-engine",
                               "TAVRIN_TRAIN=" + (folder / "train").string(),
                               "TAVRIN_PYTHON=/usr/bin/python3"};
  env.insert(env.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  ServeCluster::Settings settings;
  settings.node = node;
  settings.folder = folder;
  // One member only, whatever names the settings start with.
  settings.names = {"a"};
  settings.env = member_env(folder, std::move(env));
  return settings;
}

// Ports are chosen once, here, UDP for the first and TCP for the second, so a member that is
// stopped and served again keeps its addresses.
ServeCluster::ServeCluster(Settings settings) : settings_(std::move(settings)) {
  for (const auto& n : settings_.names)
    members.push_back(ServeMember{n, settings_.folder / n, free_loopback_port(false),
                                  free_loopback_port(true), std::nullopt});
}

Program ServeCluster::node(const fs::path& data, std::vector<std::string> args) const {
  // The data folder goes ahead of the subcommand: {"id"} becomes `--data <folder> id`.
  args.insert(args.begin(), {"--data", data.string()});
  if (settings_.launcher.empty())
    return Program(settings_.node.string(), std::move(args), settings_.env);
  // The launcher's first word is the program to run and its other words come before the node's
  // path: a launcher {"wrap", "-q"} runs `wrap -q <node> --data <folder> id`.
  std::vector<std::string> words(settings_.launcher.begin() + 1, settings_.launcher.end());
  words.push_back(settings_.node.string());
  words.insert(words.end(), args.begin(), args.end());
  return Program(settings_.launcher.front(), std::move(words), settings_.env);
}

// Asks the program itself and strips the line end from its answer. An empty string means that the
// command failed or took longer than 30 seconds.
std::string ServeCluster::node_id(const ServeMember& m) const {
  Program id = node(m.data, {"id"});
  if (id.finish(30s) != 0) return {};
  std::string out = id.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

::testing::AssertionResult make_cluster(const NodeCommand& node,
                                        const std::vector<const ServeMember*>& members,
                                        const std::string& cluster_name) {
  if (members.empty()) return ::testing::AssertionFailure() << "a cluster of no members";
  // The first member creates the cluster and then invites the others one by one.
  const ServeMember& first = *members.front();
  Program create = node(first.data, {"create", "--name", cluster_name});
  if (create.finish() != 0) return ::testing::AssertionFailure() << "create: " << create.err;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // The invitation listens on the first member's peer port, the one its `serve` uses later, so
    // that member must not be serving yet.
    Program invite =
        node(first.data,
             {"invite", "--listen", "127.0.0.1:" + std::to_string(first.peer), "--minutes", "2"});
    if (!invite.wait_for("Waiting for the device"))
      return ::testing::AssertionFailure() << "invite: " << invite.out << invite.err;
    // The ticket is the rest of the line after the marker, so it can only be cut out once the wait
    // above has seen the invitation's output.
    const std::string ticket = line_after(invite.out, "  tavrin-node join ");
    // Runs beside the invitation: both processes must be alive for the exchange, and join is
    // waited for only after the question about the symbols has been answered.
    Program join = node(members[i]->data, {"join", ticket, "--name", "member-" + members[i]->name});
    if (!invite.wait_for("Do the symbols match? [y/N] "))
      return ::testing::AssertionFailure() << "invite: " << invite.out << invite.err;
    invite.type("y\n");
    if (join.finish() != 0) return ::testing::AssertionFailure() << "join: " << join.err;
    // Waiting for the exit also releases the peer port before the next round's invitation listens
    // on it.
    if (invite.finish() != 0) return ::testing::AssertionFailure() << "invite: " << invite.err;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServeCluster::make(const std::string& cluster_name) {
  std::vector<const ServeMember*> all;
  // The pointers lead into `members`, which must not grow or shrink while make_cluster uses them.
  for (const auto& m : members) all.push_back(&m);
  return make_cluster([this](const fs::path& data,
                             std::vector<std::string> args) { return node(data, std::move(args)); },
                      all, cluster_name);
}

::testing::AssertionResult ServeCluster::add_model(const fs::path& model) const {
  // Runs as a command of its own on the first member's data folder; serve_model calls it before
  // any member serves.
  Program add = node(members[0].data, {"model", "add", model.string()});
  if (add.finish(120s) != 0)
    return ::testing::AssertionFailure() << "model add: " << add.out << add.err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServeCluster::serve(ServeMember& m) const {
  keep_device_profile(m.data);
  // The new process starts before emplace drops an earlier one, so a member that is still serving
  // has to be stopped first, or both would want the same ports.
  m.serve.emplace(node(m.data, {"serve", "--listen", "127.0.0.1:" + std::to_string(m.peer), "--api",
                                "127.0.0.1:" + std::to_string(m.api)}));
  // Shows only that this member has started; whether the others see it is checked by all_listed.
  if (!m.serve->wait_for("This device is"))
    return ::testing::AssertionFailure()
           << m.name << " did not start: " << m.serve->out << m.serve->err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServeCluster::serve_all(seconds limit) {
  // All members are started before the first wait for the list, as a member can be listed only
  // once it runs.
  for (auto& m : members)
    if (auto started = serve(m); !started) return started;
  return all_listed(limit);
}

::testing::AssertionResult ServeCluster::all_listed(seconds limit) {
  // The first member is the observer, so the loop begins at 1 and a cluster of one passes at once.
  // The limit holds for each member separately: with 4 members the wait can take three times the
  // limit. The "member-" names are those given at the join.
  for (std::size_t i = 1; i < members.size(); ++i)
    if (!members[0].serve->wait_for("member-" + members[i].name + " (Linux) is in the cluster.",
                                    limit))
      return ::testing::AssertionFailure()
             << members[i].name << " is not in the cluster: " << members[0].serve->out;
  return ::testing::AssertionSuccess();
}

// The answer's body goes to a file and only the status code to standard output, so the two can't
// mix. `scratch` is a prefix: ".in" and ".out" are appended to it for the request and the answer.
HttpAnswer curl_json(const std::vector<std::string>& env, const fs::path& scratch,
                     const std::string& url, const std::optional<std::string>& body,
                     const std::vector<std::string>& extra, seconds limit) {
  const fs::path out = scratch.string() + ".out", in = scratch.string() + ".in";
  std::vector<std::string> args{"-sS", "-N",         "--max-time", std::to_string(limit.count()),
                                "-o",  out.string(), "-w",         "%{http_code}"};
  if (body) {
    // Passed through a file, the body is sent byte for byte and its size isn't bound by the limit
    // on command-line arguments.
    write_all(in, *body);
    for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"})
      args.emplace_back(a);
    args.push_back("@" + in.string());
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  Program curl("/usr/bin/curl", args, env);
  // Longer than curl's own --max-time, so that curl normally gives up first and still prints its
  // status.
  curl.finish(limit + 20s);
  HttpAnswer a;
  try {
    // Without a reply curl prints 000, which becomes 0; with no output at all stoi throws, and the
    // status is 0 as well.
    a.status = std::stoi(curl.out);
  } catch (...) {
    a.status = 0;
  }
  a.body = read_all(out);
  return a;
}

HttpAnswer ServeCluster::http(const ServeMember& m, const std::string& path,
                              const std::optional<std::string>& body,
                              std::vector<std::string> extra, seconds limit) const {
  // The number gives each call its own scratch files, also when several threads or clusters in
  // this process make calls at once.
  static std::atomic<int> calls = 0;
  const fs::path scratch = this->scratch("curl-" + std::to_string(++calls));
  HttpAnswer a = curl_json(settings_.env, scratch, m.api_base() + path, body, extra, limit);
  fs::remove(scratch.string() + ".out");
  return a;
}

// Returns while curl may still be running, for tests that act during an answer. The body collects
// in the file `out`, and the status code is in the Program's output once it has finished. Dropping
// the Program earlier kills curl and so cuts the connection.
Program ServeCluster::http_started(const ServeMember& m, const std::string& path,
                                   const std::string& body, const fs::path& out,
                                   seconds limit) const {
  const fs::path in = out.string() + ".in";
  write_all(in, body);
  return Program("/usr/bin/curl",
                 {"-sS", "-N", "--max-time", std::to_string(limit.count()), "-o", out.string(),
                  "-w", "%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                  "@" + in.string(), m.api_base() + path},
                 settings_.env);
}

namespace {

// A protobuf call of the control API with curl: the status, and the answer's bytes in `answer`.
std::string proto_call(const fs::path& scratch, const std::vector<std::string>& env,
                       const std::string& url, const Bytes& request, std::string* answer) {
  write_all(scratch.string() + ".in", std::string(request.begin(), request.end()));
  Program curl(
      "/usr/bin/curl",
      {"-sS", "--max-time", "120", "-H", "Content-Type: application/proto", "--data-binary",
       "@" + scratch.string() + ".in", "-o", scratch.string() + ".out", "-w", "%{http_code}", url},
      env);
  // Ten seconds more than curl's --max-time, for the same reason as in curl_json.
  curl.finish(130s);
  if (answer) *answer = read_all(scratch.string() + ".out");
  // The status stays text, so callers compare it with "200"; a timeout or a refused connection
  // simply doesn't match.
  return curl.out;
}

}  // namespace

bool ServeCluster::set_budget(const ServeMember& m, std::uint64_t memory,
                              std::uint32_t cores) const {
  // Other fields of the budget keep their defaults; the overload below sends a budget as the
  // caller filled it.
  v1::Budget b;
  b.memory_bytes = memory;
  b.cpu_cores = cores;
  return set_budget(m, b);
}

bool ServeCluster::set_budget(const ServeMember& m, const v1::Budget& budget) const {
  v1::SetBudgetRequest r;
  r.budget = budget;
  return proto_call(scratch("budget"), settings_.env,
                    m.api_base() + "/tavrin.v1.ClusterService/SetBudget", r.encode_to_bytes(),
                    nullptr) == "200";
}

// Nothing is returned both for a status other than 200 and for an answer that doesn't decode, so a
// caller can poll without telling them apart.
std::optional<v1::RunModelResponse> ServeCluster::run_model(
    const v1::RunModelRequest& request) const {
  std::string body;
  if (proto_call(scratch("run"), settings_.env,
                 members[0].api_base() + "/tavrin.v1.ClusterService/RunModel",
                 request.encode_to_bytes(), &body) != "200")
    return std::nullopt;
  auto decoded = v1::RunModelResponse::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<v1::ClusterSnapshot> ServeCluster::cluster_of(const ServeMember& m) const {
  std::string body;
  if (proto_call(scratch("cluster-" + m.name), settings_.env,
                 m.api_base() + "/tavrin.v1.ClusterService/GetCluster",
                 v1::GetClusterRequest{}.encode_to_bytes(), &body) != "200")
    return std::nullopt;
  auto decoded = v1::GetClusterResponse::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  // An answer that decodes but carries no cluster counts as a failure too, which makes the
  // dereference below valid.
  if (!decoded || !decoded->cluster) return std::nullopt;
  return std::move(*decoded->cluster);
}

bool ServeCluster::rename(const ServeMember& m, const std::string& name) const {
  v1::UpdateClusterRequest r;
  r.name = name;
  return proto_call(scratch("rename-" + m.name), settings_.env,
                    m.api_base() + "/tavrin.v1.ClusterService/UpdateCluster", r.encode_to_bytes(),
                    nullptr) == "200";
}

// Reads the role from the member's log on standard error: the word after the last "raft: ", since
// earlier lines tell of former roles. Empty if the member was never started or has logged no such
// line.
std::string ServeCluster::raft_role(ServeMember& m) {
  if (!m.serve) return {};
  // Takes in at most one chunk of new output, so after a long silence the role may lag behind the
  // log until further calls.
  m.serve->pump_now();
  const std::string& err = m.serve->err;
  const auto at = err.rfind("raft: ");
  if (at == std::string::npos) return {};
  const auto end = err.find_first_of(" \n", at + 6);
  // Skips the 6 characters of "raft: ". For "raft: leader now" at 0, the space is found at 12, and
  // 12 - 0 - 6 leaves the 6 letters of "leader".
  return err.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

::testing::AssertionResult ServeCluster::serve_model(const std::string& cluster_name,
                                                     const fs::path& model,
                                                     const std::string& question_body) {
  if (auto made = make(cluster_name); !made) return made;
  if (auto added = add_model(model); !added) return added;
  if (auto served = serve_all(); !served) return served;
  // 1 GiB of memory and 2 cores, set on the first member only.
  if (!set_budget(members.at(0), std::uint64_t{1} << 30, 2))
    return ::testing::AssertionFailure() << "the budget was not set";
  if (auto ran = run_on_every_member(model.stem().string(), question_body); !ran)
    return ran << tails();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServeCluster::run_on_every_member(const std::string& model,
                                                             const std::string& question) {
  v1::RunModelRequest r;
  r.model = model;
  r.mode = v1::PLAN_MODE_EVERY_DEVICE;
  // First asks only for the plan, and repeats that until it has one stage for each member; the
  // real run follows once the plan has the wanted shape.
  r.dry_run = true;
  const std::size_t n = members.size();
  std::optional<v1::RunModelResponse> plan;
  for (auto until = steady_clock::now() + 120s; steady_clock::now() < until;) {
    plan = run_model(r);
    if (plan && plan->plan && plan->plan->stages.size() == n) break;
    std::this_thread::sleep_for(1s);
  }
  // The loop also ends when its time is up, perhaps with no plan or a smaller one, so the
  // condition is tested again.
  if (!plan || !plan->plan || plan->plan->stages.size() != n)
    return ::testing::AssertionFailure()
           << "no plan of " << n << " stages: " << members[0].serve->out;
  r.dry_run = false;
  // This is a new request with an answer of its own, so its stages are counted again.
  auto ran = run_model(r);
  if (!ran || !ran->plan || ran->plan->stages.size() != n)
    return ::testing::AssertionFailure() << "RunModel did not write a plan of " << n << " stages";
  // The ring is ready when a question is answered.
  HttpAnswer answer;
  // The time is checked only between tries, so a last question begun just before the end can run
  // past the 300 seconds.
  for (auto until = steady_clock::now() + 300s; steady_clock::now() < until;) {
    answer = http(members[0], "/v1/chat/completions", question);
    if (answer.status == 200) break;
    std::this_thread::sleep_for(2s);
  }
  if (answer.status != 200)
    return ::testing::AssertionFailure() << "no answer: " << answer.body << "\n" << tails();
  return ::testing::AssertionSuccess();
}

void ServeCluster::stop_all() {
  // Goes from the last member to the first, so the observer of all_listed stops last. Testing
  // before the decrement lets the unsigned index end properly: 3 members are visited as 2, 1, 0.
  for (std::size_t i = members.size(); i-- > 0;) {
    auto& m = members[i];
    if (!m.serve) continue;
    m.serve->signal(SIGINT);
    // Keeps reading the member's output while it shuts down, so it can't block on a full pipe. The
    // result is not looked at: a member still running after 30 seconds is killed when its Program
    // is destroyed.
    m.serve->finish(30s);
  }
}

std::string ServeCluster::tails(std::size_t bytes) {
  std::string out;
  for (auto& m : members) {
    if (!m.serve) continue;
    m.serve->pump_now();
    const std::string& err = m.serve->err;
    // Only the end of a long log: of 5000 bytes with a limit of 2000, it starts at 3000. A shorter
    // log is taken whole, and the comparison keeps the unsigned subtraction from wrapping.
    out +=
        "member " + m.name + ":\n" + err.substr(err.size() > bytes ? err.size() - bytes : 0) + "\n";
  }
  return out;
}

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // /proc also holds entries that aren't processes; only names made of digits are pids.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces or parentheses, hence the first
    // '(' and the last ')': "42 (my (x) app) S 7" gives the name "my (x) app", state S and parent
    // 7. A process that ended meanwhile leaves no text and is skipped.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // The kernel keeps only 15 characters of a name, so a longer one is cut before comparing. It
    // is a prefix match: "python" also finds "python3". Zombies are left out, as they have already
    // ended.
    if (ppid == parent && state != "Z" && comm.starts_with(name.substr(0, 15)))
      out.push_back(std::stoi(pid));
  }
  return out;
}

// Gives the targets of the links, which are paths for files and forms such as "socket:[123]" for
// sockets. A process that is already gone gives an empty list.
std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code read;
    const auto target = fs::read_symlink(entry.path(), read);
    // A descriptor can be closed between the listing and this read; it is then left out.
    if (!read) out.push_back(target.string());
  }
  return out;
}

bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  // The state letter stands two places after the last ')': in "42 (sh) S 1" that is index 6, and S
  // is at 8. With no such process the text is empty and the answer is false.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  // A zombie keeps its /proc entry until its parent collects it, so the entry's existence alone
  // wouldn't prove that the process runs.
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace tavrin::test_support
