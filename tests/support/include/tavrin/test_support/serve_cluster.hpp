#pragma once
// Members of one cluster on this computer as a person makes and runs them: the first member creates
// the cluster (`create`), the others join it with the tickets it shows (`invite` and `join`, the
// symbols confirmed at its prompt), a model goes into the first member's store (`model add`), and
// each runs `serve` on free ports of 127.0.0.1; the control API is called with curl, as a person
// with a terminal would call it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/test_support/program.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::test_support {

struct ServeMember {
  std::string name;  // its folder's name; its device is "member-{name}"
  std::filesystem::path data;
  unsigned short peer = 0;  // UDP, the peer endpoint
  unsigned short api = 0;   // TCP, the control API
  std::optional<Program> serve;

  std::string api_base() const { return "http://127.0.0.1:" + std::to_string(api); }
};

struct HttpAnswer {
  int status = 0;  // 0 when curl got no answer
  std::string body;
};

// curl on `url` with a JSON body (none: GET), `-N` so that a stream is read as it comes, in the
// environment `env`; the body and the answer pass through files named `scratch` and beside it.
// `extra` words go before the address.
HttpAnswer curl_json(const std::vector<std::string>& env, const std::filesystem::path& scratch,
                     const std::string& url, const std::optional<std::string>& body,
                     const std::vector<std::string>& extra, std::chrono::seconds limit);

// The environment members run in here: a home of their own under `folder`, this process's PATH, no
// leak report at their end, then `more` (the engine's path, a log filter).
std::vector<std::string> member_env(const std::filesystem::path& folder,
                                    std::vector<std::string> more = {});

// A tavrin-node command on a member's folder, as a test runs it.
using NodeCommand =
    std::function<Program(const std::filesystem::path& data, std::vector<std::string> args)>;
// The cluster made as a person makes it: the first of `members` creates it (`create`), and each
// other joins with a ticket the first shows (`invite`, the symbols confirmed, `join`); a device is
// named "member-{name}".
::testing::AssertionResult make_cluster(const NodeCommand& node,
                                        const std::vector<const ServeMember*>& members,
                                        const std::string& cluster_name);

class ServeCluster {
 public:
  struct Settings {
    std::filesystem::path node;    // the tavrin-node program
    std::filesystem::path folder;  // where the members' folders and the scratch files go
    std::vector<std::string> env;  // the environment of every program the cluster runs
    std::vector<std::string> names{"a", "b", "c"};
    // Words put before every member's program, such as "taskset -c 0,1" for members held to two
    // processors.
    std::vector<std::string> launcher{};
  };
  explicit ServeCluster(Settings settings);

  // A tavrin-node command on a member's folder.
  Program node(const std::filesystem::path& data, std::vector<std::string> args) const;
  // The node id a member's folder holds (`tavrin-node id`), empty when it tells none.
  std::string node_id(const ServeMember& m) const;

  // The cluster made as a person makes it, its members' folders laid out but not yet serving.
  ::testing::AssertionResult make(const std::string& cluster_name);
  // Adds a model file to the first member's store.
  ::testing::AssertionResult add_model(const std::filesystem::path& model) const;
  // Starts `serve` on every member and waits until the first lists the others in its cluster.
  ::testing::AssertionResult serve_all(std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits until the first member, serving, lists every other in its cluster.
  ::testing::AssertionResult all_listed(std::chrono::seconds limit);
  // Starts (or starts again) one member's `serve` and waits for it to say which device it is.
  ::testing::AssertionResult serve(ServeMember& m) const;
  // A member's budget: `memory` bytes and `cores` processors.
  bool set_budget(const ServeMember& m, std::uint64_t memory, std::uint32_t cores) const;
  // A member's whole budget (SetBudget), as the desktop app sets it to pause or resume sharing.
  bool set_budget(const ServeMember& m, const v1::Budget& budget) const;
  // RunModel on the first member; none when it did not answer 200.
  std::optional<v1::RunModelResponse> run_model(const v1::RunModelRequest& request) const;
  // The cluster as a member shows it (GetCluster); none when it did not answer 200.
  std::optional<v1::ClusterSnapshot> cluster_of(const ServeMember& m) const;
  // A change of the cluster's name written through a member (UpdateCluster): true when it answered
  // 200, which it does once the change is committed.
  bool rename(const ServeMember& m, const std::string& name) const;
  // The Raft role a member said last ("leader", "follower", ...), from its log lines: the members
  // must run with TAVRIN_LOG_FILTER=info. Empty when it said none.
  static std::string raft_role(ServeMember& m);
  // Once every member's measurements reached the first, the model run on every device (a plan of
  // as many stages as there are members), and a first question answered on the first member.
  ::testing::AssertionResult run_on_every_member(const std::string& model,
                                                 const std::string& question_body);

  // A cluster of one member that runs a model as a person sets it up: made under `cluster_name`,
  // `model` added, the member serving with a budget of 1 GiB and two processors, the model run
  // and a first question answered.
  ::testing::AssertionResult serve_model(const std::string& cluster_name,
                                         const std::filesystem::path& model,
                                         const std::string& question_body);

  // curl on a member's API with a JSON body (none: GET), `-N` so that a stream is read as it
  // comes; `extra` words go before the address.
  HttpAnswer http(const ServeMember& m, const std::string& path,
                  const std::optional<std::string>& body, std::vector<std::string> extra = {},
                  std::chrono::seconds limit = std::chrono::seconds(300)) const;
  // The same started and left running, for a test that acts while the answer comes; its output
  // goes to `out`.
  Program http_started(const ServeMember& m, const std::string& path, const std::string& body,
                       const std::filesystem::path& out, std::chrono::seconds limit) const;

  // Stops every member with Ctrl-C, the first last.
  void stop_all();
  // The last `bytes` of what each member wrote to its standard error, for a failure's message.
  std::string tails(std::size_t bytes = 6000);

  std::vector<ServeMember> members;

 private:
  Settings settings_;
  std::filesystem::path scratch(const std::string& name) const { return settings_.folder / name; }
};

// Members that run the engine in `engine_dir` and say their Raft roles in their log lines (which
// `ServeCluster::raft_role` reads), their folders under `folder`.
ServeCluster::Settings engine_member_settings(const std::filesystem::path& node,
                                              const std::filesystem::path& folder,
                                              const std::string& engine_dir);

// One member "a" whose workers are the stand-in worker package, linked into "train" of `folder`
// (`TAVRIN_TRAIN`) and run by Debian's python3, its engine the one in `engine_dir`, with `more` of
// its environment after that.
ServeCluster::Settings worker_member_settings(const std::filesystem::path& node,
                                              const std::filesystem::path& folder,
                                              const std::string& engine_dir,
                                              std::vector<std::string> more = {});

// The processes whose parent is `parent` and whose name (as the system lists it, cut to 15
// characters) starts with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);
// The targets of a process's open descriptors ("socket:[123]", "/path/to/file", ...); empty when
// they cannot be read.
std::vector<std::string> open_descriptors(pid_t pid);
// Whether the process still runs (a zombie does not).
bool process_runs(pid_t pid);

}  // namespace tavrin::test_support
