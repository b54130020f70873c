// The commands that act through the running service, against a loopback server standing in for
// it: what each sends, what it prints, how it finds a member, and what `job` makes of its files.
#include "tavrin/commands/service_calls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tavrin/common/files.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::commands {
namespace {

using test_support::CannedHttpServer;
using test_support::http_answer;

// Makes a 32-byte key whose first two bytes are chosen and whose other thirty are `rest`. Listings
// show the first five bytes in hex, so (0xa1, 0xb2, 0x11) reads a1b2111111.
v1::NodeId node_id(std::uint8_t first, std::uint8_t second, std::uint8_t rest) {
  v1::NodeId id;
  id.ed25519_public_key.assign(32, rest);
  id.ed25519_public_key[0] = first;
  id.ed25519_public_key[1] = second;
  return id;
}

// Without an id the field stays unset, and the default platform is the zero value, which the
// members listing shows as a dash.
v1::DeviceInfo device(std::string name, std::optional<v1::NodeId> id,
                      v1::Platform platform = v1::Platform{}) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  if (id) d.id = *id;
  d.platform = platform;
  return d;
}

// laptop (a1b2...), A1B (cccc...), cafe (0000...), and a device whose id starts with cafe.
v1::GetClusterResponse cluster_fixture() {
  // The order of the devices matters: other tests take laptop as devices[0] and A1B as devices[1]
  // to check which id a command sent.
  v1::ClusterSnapshot c;
  c.name = "Home";
  v1::ClusterId cid;
  cid.ed25519_public_key.assign(32, 0xab);
  c.id = cid;
  c.devices.push_back(device("laptop", node_id(0xa1, 0xb2, 0x11), static_cast<v1::Platform>(1)));
  c.devices.push_back(device("A1B", node_id(0xcc, 0xcc, 0x22), static_cast<v1::Platform>(3)));
  c.devices.push_back(device("cafe", node_id(0x00, 0x00, 0x33)));
  // An empty name is listed as "(not heard from yet)", and platform 9, like 0, as a dash.
  c.devices.push_back(device("", node_id(0xca, 0xfe, 0x44), static_cast<v1::Platform>(9)));
  v1::Person admin;
  admin.member = node_id(0xa1, 0xb2, 0x11);
  admin.role = "admin";
  admin.department = "Research";
  admin.tokens_left = 1200;
  c.people.push_back(admin);
  v1::Person user;
  user.member = node_id(0xcc, 0xcc, 0x22);
  user.role = "user";
  // A negative balance leaves the token part out of the listing, whereas laptop's 1200 is printed.
  // The last two devices have no Person at all, so their lines end after the id.
  user.tokens_left = -1;
  c.people.push_back(user);
  v1::GetClusterResponse r;
  r.cluster = c;
  return r;
}

// Wraps an encoded message as the 200 answer of a unary call, with the content type for binary
// protobuf.
std::string proto_answer(const auto& message) {
  Bytes b = message.encode_to_bytes();
  return http_answer(200, "application/proto", std::string(b.begin(), b.end()));
}

// A body that does not decode is recorded as a failure and replaced by an empty message, because a
// function that returns a value cannot use ASSERT_TRUE. The caller's field checks then run against
// defaults.
template <class M>
M decoded(const CannedHttpServer::Request& request) {
  const auto& body = request.body();
  auto m = M::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  EXPECT_TRUE(m);
  return m ? *m : M{};
}

// Takes what follows the last slash, so "/some.Service/GetCluster" gives "GetCluster". With no
// slash, rfind gives npos, adding one wraps to 0, and the whole target comes back.
std::string method_of(const CannedHttpServer::Request& request) {
  std::string target(request.target());
  return target.substr(target.rfind('/') + 1);
}

// A stand-in service: GetCluster from the fixture, a made key and a batch code, and an empty
// answer for every change.
class FakeService {
 public:
  // The handler holds its own copy of `cluster`, since it answers requests long after the
  // constructor's parameter is gone.
  explicit FakeService(v1::GetClusterResponse cluster = cluster_fixture())
      : server_([cluster](const CannedHttpServer::Request& request) -> std::string {
          const std::string method = method_of(request);
          if (method == "GetCluster") return proto_answer(cluster);
          if (method == "CreateKey") {
            v1::CreateKeyResponse made;
            made.id = "key-7";
            made.key = "tvk_s3cret";
            return proto_answer(made);
          }
          if (method == "CreateBatch") {
            v1::CreateTicketResponse batch;
            batch.qr_payload = "tavrin1:batch";
            return proto_answer(batch);
          }
          if (method == "GetAudit") {
            v1::GetAuditResponse audit;
            // One table ends with a newline and the other does not, so a command that adds or
            // drops one shows up in the comparisons.
            audit.changes_csv = "when,by,what\n2027,a,b\n";
            audit.usage_csv = "day,member,tokens";
            return proto_answer(audit);
          }
          // An empty body is a valid protobuf message with every field at its default, so the
          // caller reads it as success.
          return http_answer(200, "application/proto", "");
        }) {}

  SocketAddress api() const { return *parse_socket_address(server_.address_text()); }
  std::vector<CannedHttpServer::Request> requests() const { return server_.requests(); }
  // Names the calls in the order the server lists them, from the service's start and not since the
  // last look.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(method_of(r));
    return out;
  }
  // Keeps a copy of the requests in the object so that the returned reference outlives the call.
  // The next last() replaces that copy and ends earlier references. At least one request must have
  // arrived, as back() on an empty vector is undefined.
  const CannedHttpServer::Request& last() {
    kept_ = server_.requests();
    return kept_.back();
  }

 private:
  CannedHttpServer server_;
  std::vector<CannedHttpServer::Request> kept_;
};

// Names match in any case, but the start of an id only in lower case: a1b2 finds laptop and A1B2
// finds nobody. A name and an id start count alike, so cafe fits both the third and the fourth
// device and is refused as ambiguous.
TEST(ServiceCommands, FindMemberByNameOrIdStart) {
  FakeService service;
  const struct {
    std::string query;
    std::string member_or_error;
  } cases[] = {
      {"LAPTOP", "laptop"},
      // Three characters match by name only, though laptop's id starts with a1b.
      {"a1b", "A1B"},
      {"a1b2", "laptop"},
      {"A1B2", "no member is called A1B2"},
      {"cafe", "2 members answer to cafe: give the start of its id"},
      {"nobody", "no member is called nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found =
        test_support::run_to_value(find_member(api::ServiceAddress(service.api()), c.query));
    // One expected column serves both outcomes: the member's name when found, the error's message
    // otherwise.
    EXPECT_EQ(found ? found->name : found.error().message, c.member_or_error);
  }
}

// All cases share one service, so each is checked against the calls it added itself. Commands that
// name a member ask for GetCluster first, to turn the name into an id; the others send their one
// call directly.
TEST(ServiceCommands, PrintWhatTheClusterAgreed) {
  FakeService service;
  const SocketAddress api = service.api();
  std::ostringstream out;
  using Tokens = cli::TokensAction;
  const struct {
    const char* name;
    std::function<Result<void>(std::ostream&)> run;
    std::vector<std::string> methods;
    std::string printed;
  } cases[] = {
      {"person with a department",
       [&](std::ostream& o) {
         // The blanks around the department are gone from the printed line, and a department of
         // blanks alone, as in the next case, drops the comma and the name altogether.
         return set_person_command({"laptop", "developer", "  Research ", false, "", api}, o);
       },
       {"GetCluster", "SetPerson"},
       "laptop is developer, Research now, as the computers of the cluster agreed.\n"},
      {"person with a blank department",
       [&](std::ostream& o) {
         return set_person_command({"laptop", "admin", "   ", false, "", api}, o);
       },
       {"GetCluster", "SetPerson"},
       "laptop is admin now, as the computers of the cluster agreed.\n"},
      {"key create",
       [&](std::ostream& o) {
         // The fake's key is expected in full, since creation is where the person gets to see it.
         return create_key_command({cli::KeyAction::Create{"ci", {}, api}}, o);
       },
       {"CreateKey"},
       "key-7  tvk_s3cret\nThe key shows this once: keep it with the program that uses it.\n"},
      {"key revoke",
       [&](std::ostream& o) {
         return create_key_command({cli::KeyAction::Revoke{"key-7", api}}, o);
       },
       {"RevokeKey"},
       "Revoked key-7.\n"},
      {"tokens policy, earning",
       [&](std::ostream& o) {
         // The 30 is the reserve's percentage. With earning on, the daily amount of 0 does not
         // appear in the sentence.
         return tokens_command({Tokens::Policy{true, 0, {}, 30, api}}, o, 0);
       },
       {"SetPolicy"},
       "Tokens: earn by giving, with 30% for the administrators' reserve, as the cluster "
       "agreed.\n"},
      {"tokens policy, daily",
       [&](std::ostream& o) {
         return tokens_command({Tokens::Policy{false, 2000, {}, 10, api}}, o, 0);
       },
       {"SetPolicy"},
       "Tokens: 2000 tokens a day, with 10% for the administrators' reserve, as the cluster "
       "agreed.\n"},
      {"tokens give",
       [&](std::ostream& o) { return tokens_command({Tokens::Give{"A1B", 300, api}}, o, 0); },
       {"GetCluster", "GiveTokens"},
       "Gave A1B 300 tokens out of the reserve.\n"},
      {"tokens ask",
       [&](std::ostream& o) {
         return tokens_command({Tokens::Ask{500, "a long report", api}}, o, 0);
       },
       {"AskForMore"},
       "Asked the administrators for 500 tokens.\n"},
      {"tokens later",
       [&](std::ostream& o) { return tokens_command({Tokens::Later{"laptop", api}}, o, 0); },
       {"GetCluster", "DismissRequest"},
       "laptop's request is left for later.\n"},
      {"remove",
       [&](std::ostream& o) { return remove_member_command({"a1b2", api}, o); },
       {"GetCluster", "RemoveMember"},
       "Removed laptop. The computers of the cluster let it in no more.\n"},
      {"group set",
       [&](std::ostream& o) {
         return set_group_command({"night", {"19:00-08:00"}, 4, {}, false, api}, o);
       },
       {"SetGroup"},
       "The group night: half the memory, 4 cores, 19:00\u201308:00, as the cluster agreed.\n"},
      {"group remove",
       [&](std::ostream& o) { return set_group_command({"night", {}, 0, {}, true, api}, o); },
       {"SetGroup"},
       "The group night is gone.\n"},
      {"measure",
       [&](std::ostream& o) { return measure_command({api}, o); },
       {"MeasureAll"},
       "Every device measures itself again within a minute; the next plan places them by what it "
       "measured.\n"},
      {"batch",
       [&](std::ostream& o) { return batch_command({"lab", 10, 72, "lab-pcs", api}, o); },
       {"CreateBatch"},
       "tavrin1:batch\nOn each computer, by hand or by your IT tools: tavrin-node join "
       "tavrin1:batch\n"
       "Each waits for you: let it in from the panel's Organization page, or refuse it.\n"},
      {"audit of usage, as sent",
       [&](std::ostream& o) { return audit_command({true, {}, api}, o); },
       {"GetAudit"},
       "day,member,tokens"},
      {"relay add through the service",
       [&](std::ostream& o) {
         // Giving a service address sends the change there, so the data folder can stay empty. The
         // same command without an address works on the local store, as
         // RelaysAndMembersFromTheStore shows.
         return relay_command({}, {cli::RelayAction::Add{"https://relay.example.org?token=t", api}},
                              o);
       },
       {"UpdateCluster"},
       "Added: the cluster's devices use it from their next start.\n"},
      {"relay remove through the service",
       [&](std::ostream& o) {
         return relay_command({}, {cli::RelayAction::Remove{"https://relay.example.org", api}}, o);
       },
       {"UpdateCluster"},
       "Removed: the cluster's devices stop using it from their next start.\n"},
  };
  // Counts the calls that earlier cases account for. The first case makes two, so the second
  // case's slice starts at index 2.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream printed;
    auto r = c.run(printed);
    // A failed command ends the whole test, as its calls would no longer line up with the table.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(printed.str(), c.printed);
    auto methods = service.methods();
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(seen), methods.end()),
              c.methods);
    // Moved on only after the comparison, so the next case starts behind the calls just checked.
    seen = methods.size();
  }
}

// Looks at the decoded requests rather than the printed text. last() is the change itself, because
// any GetCluster for looking up a name comes before it.
TEST(ServiceCommands, RequestsCarryWhatThePersonGave) {
  FakeService service;
  const SocketAddress api = service.api();
  std::ostringstream out;

  ASSERT_TRUE(set_person_command({"laptop", "developer", "  Research ", true, "night", api}, out));
  auto person = decoded<v1::SetPersonRequest>(service.last());
  // The name "laptop" has become the device's id by the time the request is sent.
  EXPECT_EQ(person.member, cluster_fixture().cluster->devices[0].id);
  EXPECT_EQ(person.department, "  Research ");  // sent unchanged, trimmed only when printed
  EXPECT_TRUE(person.reserve);
  EXPECT_EQ(person.group, "night");

  ASSERT_TRUE(create_key_command({cli::KeyAction::Create{"ci", {}, api}}, out));
  // No owner given must stay an absent field, not an empty id.
  EXPECT_FALSE(decoded<v1::CreateKeyRequest>(service.last()).owner.has_value());
  // "a1b" has to reach devices[1] by its name, although laptop's id starts with the same three
  // characters.
  ASSERT_TRUE(create_key_command({cli::KeyAction::Create{"ci", "a1b", api}}, out));
  EXPECT_EQ(decoded<v1::CreateKeyRequest>(service.last()).owner,
            cluster_fixture().cluster->devices[1].id);

  ASSERT_TRUE(set_group_command({"night", {"19:00-08:00"}, 4, {"qwen", "llama"}, false, api}, out));
  auto group = decoded<v1::SetGroupRequest>(service.last());
  ASSERT_TRUE(group.budget.has_value());
  EXPECT_EQ(group.budget->cpu_cores, 4u);
  ASSERT_EQ(group.budget->hours.size(), 1u);
  // Hours travel as minutes from midnight: 19:00 is 1140 and 08:00 is 480. An end below the start
  // stands for a window that runs past midnight, and it is sent as one window, not two.
  EXPECT_EQ(group.budget->hours[0].start_minute, 19u * 60);
  EXPECT_EQ(group.budget->hours[0].end_minute, 8u * 60);
  EXPECT_EQ(group.models, (std::vector<std::string>{"qwen", "llama"}));
}

// Blanks around the name and the number are dropped, a leading plus is accepted, and a repeated
// department keeps its last value: Research=+5 followed by Research=7 sends 7.
TEST(ServiceCommands, DepartmentLimitsAreReadBeforeAnythingIsSent) {
  FakeService service;
  const SocketAddress api = service.api();
  const struct {
    std::vector<std::string> values;
    std::string error;  // empty: sent
    std::map<std::string, std::uint64_t> sent;
  } cases[] = {
      {{"Research = 500"}, "", {{"Research", 500}}},
      {{"Research=+5", "Sales=1", "Research=7"}, "", {{"Research", 7}, {"Sales", 1}}},
      {{"Research"}, "a department's limit is NAME=TOKENS", {}},
      {{"Research=-5"}, "invalid digit found in string", {}},
      {{"Research="}, "cannot parse integer from empty string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.front());
    // Taken anew for each case, since the accepted policies before it have already added requests.
    const auto before = service.requests().size();
    std::ostringstream out;
    auto r = tokens_command({cli::TokensAction::Policy{false, 100, c.values, 30, api}}, out, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(decoded<v1::SetPolicyRequest>(service.last()).departments, c.sent);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // A limit that cannot be read stops the command before it contacts the service, and before
      // it prints.
      EXPECT_EQ(service.requests().size(), before);
      EXPECT_EQ(out.str(), "");
    }
  }
  std::ostringstream out;
  // Hours without an end are refused in the same way, ahead of any call.
  auto bad_hours = set_group_command({"night", {"19:00"}, 0, {}, false, api}, out);
  EXPECT_FALSE(bad_hours);
  EXPECT_EQ(service.requests().size(), 2u);  // the two policies that were sent
}

TEST(ServiceCommands, WaitingRequestsAndMembersListings) {
  auto fixture = cluster_fixture();
  // A fixed time is handed to the command in place of the clock, so the ages in the listing are
  // the same on every run.
  const std::int64_t now = 1'800'000'000'000;
  v1::TokenRequest known;
  known.member = node_id(0xa1, 0xb2, 0x11);
  known.tokens = 5000;
  known.reason = "quarterly report";
  // 359 seconds ago: whole minutes are cut off, not rounded, so the listing says 5 min and not 6.
  known.at_unix_ms = now - 5 * 60'000 - 59'000;
  v1::TokenRequest gone;
  // No device of the fixture has this id, so the request is listed under "a member" instead of a
  // name.
  gone.member = node_id(0x99, 0x99, 0x99);
  gone.tokens = 20;
  gone.reason = "tests";
  // Two minutes in the future gives -2 min: the age is printed as it comes out, neither raised to
  // zero nor left out.
  gone.at_unix_ms = now + 120'000;  // a clock ahead of ours
  fixture.cluster->requests = {known, gone};
  FakeService service(fixture);
  std::ostringstream requests;
  ASSERT_TRUE(tokens_command({cli::TokensAction::Requests{service.api()}}, requests, now));
  EXPECT_EQ(requests.str(),
            "  laptop                        5000 tokens  5 min ago  quarterly report\n"
            "  a member                        20 tokens  -2 min ago  tests\n");

  // The unchanged fixture holds no requests, which gives a sentence rather than an empty listing.
  FakeService quiet;
  std::ostringstream none;
  ASSERT_TRUE(tokens_command({cli::TokensAction::Requests{quiet.api()}}, none, now));
  EXPECT_EQ(none.str(), "No request for more tokens waits.\n");

  std::ostringstream members;
  ASSERT_TRUE(print_service_members(api::ServiceAddress(quiet.api()), members));
  // The cluster is shown by the first eight bytes of its id and a member by the first five. The
  // columns are padded, and a member without a role still leaves the blank after its id.
  EXPECT_EQ(members.str(),
            "Home \u2014 cluster abababababababab\n"
            "  laptop                   Linux    a1b2111111 admin \u00b7 Research \u00b7 1200 "
            "tokens left\n"
            "  A1B                      macOS    cccc222222 user\n"
            "  cafe                     \u2014        0000333333 \n"
            "  (not heard from yet)     \u2014        cafe444444 \n");
}

TEST(ServiceCommands, RefusalsAndUnreachableServicesPrintNothing) {
  CannedHttpServer refusing(
      http_answer(403, "application/json",
                  R"({"code":"permission_denied","message":"only an admin removes members"})"));
  std::ostringstream out;
  // The error's message is the one from the JSON body, without the code or the HTTP status.
  auto r = measure_command({*parse_socket_address(refusing.address_text())}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "only an admin removes members");
  EXPECT_EQ(out.str(), "");

  // The store is held elsewhere (here: not a folder at all) and no service answers.
  test_support::TempFolder folder;
  ASSERT_TRUE(write_file_atomic(folder / "file", std::string_view("x")));
  // Opening a plain file as the data folder fails, so the command turns to the service, on a port
  // where nothing is expected to listen.
  auto members = members_command(folder / "file", {*parse_socket_address("127.0.0.1:1")}, out);
  ASSERT_FALSE(members);
  // Only the second half of the message is compared; the store's own error stands before it and is
  // left open.
  EXPECT_NE(
      members.error().message.find("; and the service: no Tavrin service answers on 127.0.0.1:1"),
      std::string::npos)
      << members.error().message;
  // The same stream served both commands, so neither of them printed before failing.
  EXPECT_EQ(out.str(), "");
}

TEST(ServiceCommands, SendsTheKeyOfTheEnvironment) {
  FakeService service;
  std::ostringstream out;
  ::setenv("TAVRIN_API_KEY", "k-123", 1);
  // The variable is set for this call alone. The second call runs without it, which shows that the
  // key is read anew each time and not kept from the first.
  auto r = measure_command({service.api()}, out);
  ::unsetenv("TAVRIN_API_KEY");
  // Checked only after the variable is unset: a failure here leaves the test at once and would
  // otherwise pass the key on to later tests in the process.
  ASSERT_TRUE(r);
  ASSERT_TRUE(measure_command({service.api()}, out));
  auto requests = service.requests();
  EXPECT_EQ(requests[0][boost::beast::http::field::authorization], "Bearer k-123");
  // Without a key the header is absent, not sent empty.
  EXPECT_EQ(requests[1].count(boost::beast::http::field::authorization), 0u);
}

TEST(ServiceCommands, AuditWritesTheChosenTable) {
  FakeService service;
  test_support::TempFolder folder;
  std::ostringstream out;
  const auto csv = folder / "changes.csv";
  ASSERT_TRUE(audit_command({false, csv, service.api()}, out));
  EXPECT_EQ(out.str(), "Written to " + csv.string() + ".\n");
  // The file holds the table exactly as the service sent it, while the terminal only names the
  // path.
  EXPECT_EQ(*read_text_file(csv, 1 << 20), "when,by,what\n2027,a,b\n");

  // A name ending in .pdf in any case is the report for an inspector, even with --usage.
  std::ostringstream said;
  const auto pdf = folder / "REPORT.Pdf";
  ASSERT_TRUE(audit_command({true, pdf, service.api()}, said));
  EXPECT_EQ(said.str(), "The report for an inspector is written to " + pdf.string() + ".\n");
  auto bytes = read_text_file(pdf, 4 << 20);
  ASSERT_TRUE(bytes);
  // The header and the end marker show that a PDF was written, not CSV under a .pdf name. The
  // contents are not compared.
  EXPECT_TRUE(bytes->starts_with("%PDF-1.7\n"));
  EXPECT_NE(bytes->find("%%EOF"), std::string::npos);

  // A file that cannot be written (its folder is a file) ends the command with the system's error
  // and prints nothing.
  std::ostringstream silent;
  // `csv` was written above as a plain file, so nothing can be created beneath it.
  auto unwritable = audit_command({false, csv / "report.pdf", service.api()}, silent);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(silent.str(), "");
}

TEST(ServiceCommands, RelaysAndMembersFromTheStore) {
  test_support::TempFolder folder;
  const auto data = folder / "data";
  // Folds success and failure into one string, so each step below is a single comparison.
  auto relay = [&](cli::RelayAction action) {
    std::ostringstream out;
    auto r = relay_command(data, action, out);
    return r ? out.str() : "error: " + r.error().message;
  };
  // Opens the store for one read and lets go of it on return, so that the next command can open it
  // again.
  auto stored = [&] {
    auto store = device::open_state_store(data);
    EXPECT_TRUE(store);
    return store ? *device::read_relays(*store) : std::vector<std::string>{};
  };
  using R = cli::RelayAction;
  EXPECT_EQ(relay({R::List{}}), "error: this device belongs to no cluster");
  {
    // The inner block closes the store before any command runs: each of them opens the same folder
    // for itself.
    auto store = device::open_state_store(data);
    ASSERT_TRUE(store);
    device::ClusterMembership membership;
    // Two valid Ed25519 public keys: the base point, and the key of RFC 8032's first test.
    membership.cluster_id.bytes.fill(0x66);
    // Together with the fill this gives 0x58 followed by thirty-one bytes of 0x66, listed below as
    // 5866666666666666.
    membership.cluster_id.bytes[0] = 0x58;
    membership.cluster_name = "Home";
    ASSERT_TRUE(device::save_membership(*store, membership));
    device::MemberRecord member;
    const std::uint8_t rfc_key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7,
                                      0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                                      0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25,
                                      0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    std::copy(std::begin(rfc_key), std::end(rfc_key), member.id.bytes.begin());
    // Prints as Windows. The member's name is left empty, which gives "(not heard from yet)".
    member.device.platform = static_cast<v1::Platform>(2);
    ASSERT_TRUE(device::save_member(*store, member));
    ASSERT_TRUE(device::save_relays(*store, {"https://a.example.org", "https://b.example.org"}));
  }
  // Adding an address already known, now with a token, replaces the old entry instead of making a
  // second one. The new entry goes to the end: a, b becomes b, a with its token.
  EXPECT_EQ(relay({R::Add{"https://a.example.org?token=s3cret", {}}}),
            "Added. Restart tavrin-node serve to use it; new tickets name it.\n");
  EXPECT_EQ(stored(), (std::vector<std::string>{"https://b.example.org",
                                                "https://a.example.org?token=s3cret"}));
  // The token is kept in the store but must not reach the screen; the listing only says that there
  // is one.
  const std::string listed = relay({R::List{}});
  EXPECT_EQ(listed.find("s3cret"), std::string::npos) << listed;
  EXPECT_NE(listed.find("a.example.org (with a token)\n"), std::string::npos) << listed;
  EXPECT_EQ(relay({R::Remove{"https://c.example.org", {}}}),
            "error: https://c.example.org is not a relay of this device");
  // The address without its token is enough to remove the entry that was stored with one.
  EXPECT_EQ(relay({R::Remove{"https://a.example.org", {}}}),
            "Removed. Restart tavrin-node serve to stop using it.\n");
  EXPECT_EQ(stored(), (std::vector<std::string>{"https://b.example.org"}));

  std::ostringstream members;
  // With a store that opens, the listing comes from there, and it makes no difference that nothing
  // answers at the service's address.
  ASSERT_TRUE(members_command(data, {*parse_socket_address("127.0.0.1:1")}, members));
  EXPECT_EQ(
      members.str(),
      "Home \u2014 cluster 5866666666666666\n  (not heard from yet)     Windows  d75a980182\n");
}

// One envelope of a Connect stream.
std::string envelope(std::uint8_t flags, std::string_view payload) {
  // A flag byte comes first, then the payload's length in four bytes, highest byte first, then the
  // payload. A length of 300 is written 00 00 01 2c. Flag 2 marks the envelope that ends the
  // stream.
  std::string out(1, static_cast<char>(flags));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + std::string(payload);
}

// Answers each question with its own text reversed, counting its letters as tokens; "fail" gets
// the error of a service with no model.
CannedHttpServer ask_service() {
  return CannedHttpServer([](const CannedHttpServer::Request& request) {
    const std::string& body = request.body();
    // The question arrives in an envelope too, so its five leading bytes are skipped. The body
    // must hold at least those five, or the subtraction wraps.
    auto ask = v1::AskRequest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()) + 5, body.size() - 5));
    std::string stream;
    // A question that does not decode gets the same error as "fail", so a badly formed request
    // cannot pass for an answered one.
    if (!ask || ask->prompt == "fail") {
      // The HTTP status stays 200 here: a Connect stream reports its failure in the closing
      // envelope.
      stream =
          envelope(2, R"({"error":{"code":"failed_precondition","message":"no model runs here"}})");
    } else {
      v1::AskResponse piece;
      piece.set_piece(std::string(ask->prompt.rbegin(), ask->prompt.rend()));
      v1::AskResponse done;
      // The letters count as prompt tokens and the limit asked for as generated tokens, which lets
      // the tests work out every total by hand.
      done.set_done().prompt_tokens = static_cast<std::uint32_t>(ask->prompt.size());
      done.done()->generated_tokens = ask->max_tokens;
      for (const auto* step : {&piece, &done}) {
        Bytes b = step->encode_to_bytes();
        stream += envelope(0, std::string(b.begin(), b.end()));
      }
      // An empty object in the closing envelope ends the stream without an error.
      stream += envelope(2, "{}");
    }
    return http_answer(200, "application/connect+proto", stream);
  });
}

TEST(JobCommand, AsksEveryQuestionOfTheFileInTurn) {
  auto server = ask_service();
  const SocketAddress api = *parse_socket_address(server.address_text());
  test_support::TempFolder folder;
  // Holds two questions among four lines: the blanks around abc and the carriage return after
  // hello are cut off, and the empty line and the one of blanks are passed over.
  ASSERT_TRUE(
      write_file_atomic(folder / "q.txt", std::string_view("  abc  \n\n   \t\r\nhello\r\n")));
  std::ostringstream out;
  auto r = job_command({folder / "q.txt", folder / "a.jsonl", 3, api}, out);
  ASSERT_TRUE(r) << r.error().message;
  // Each count is the question's letters plus the limit of 3: abc gives 3 + 3 = 6 and hello 5 + 3
  // = 8, which make the 14 of the closing line.
  EXPECT_EQ(*read_text_file(folder / "a.jsonl", 1 << 20),
            "{\"answer\":\"cba\",\"prompt\":\"abc\",\"tokens\":6}\n"
            "{\"answer\":\"olleh\",\"prompt\":\"hello\",\"tokens\":8}\n");
  EXPECT_EQ(out.str(),
            "2 answers in " + (folder / "a.jsonl").string() + ", 14 tokens on the reserve.\n");
  // A job draws on the reserve, and every one of its questions has to say so and carry the limit
  // given on the command line.
  for (const auto& request : server.requests()) {
    auto ask = v1::AskRequest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(request.body().data()) + 5,
                  request.body().size() - 5));
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->reserve);
    EXPECT_EQ(ask->max_tokens, 3u);
  }
}

TEST(JobCommand, StopsAtTheFirstFailure) {
  auto server = ask_service();
  const SocketAddress api = *parse_socket_address(server.address_text());
  test_support::TempFolder folder;
  std::ostringstream out;

  // A question file that cannot be read: nothing is asked and no output file is made.
  auto missing = job_command({folder / "none.txt", folder / "a.jsonl", 3, api}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // The questions are read before the output is opened, so a wrong path leaves no empty file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "a.jsonl"));

  // The answers before the failing question stay in the output file.
  ASSERT_TRUE(write_file_atomic(folder / "q.txt", std::string_view("one\nfail\nthree\n")));
  auto failed = job_command({folder / "q.txt", folder / "a.jsonl", 3, api}, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no model runs here");
  EXPECT_EQ(*read_text_file(folder / "a.jsonl", 1 << 20),
            "{\"answer\":\"eno\",\"prompt\":\"one\",\"tokens\":6}\n");
  // "one" and "fail" were asked; "three", which follows the failure, never was.
  EXPECT_EQ(server.requests().size(), 2u);
  // The closing line with the totals belongs to a job that reached its end, so a job cut short
  // prints nothing.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tavrin::commands
