// The command tree of tavrin-node: its commands, options and help texts, and the reading of its
// records.
#include "tavrin/cli/tree.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <deque>
#include <functional>
#include <ostream>
#include <set>

#include "tavrin/cli/text.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::cli {
namespace {

constexpr const char* kDataHelp =
    "The node's data directory: its key, the cluster state (default: the user's data directory, "
    "tavrin)";
// Defaults are kept as text: help shows them, and Level parses them like typed input. CLI11 does
// not run its validators over a text set with default_str, so a default has to parse on its own;
// Level unwraps it without a test.
constexpr const char* kDefaultApi = "127.0.0.1:7600";
// Listens on all interfaces, unlike the API's default, which stays on the loopback address.
constexpr const char* kDefaultListen = "0.0.0.0:7700";
constexpr const char* kExampleRelay = "`https://relay.example.net:443`";
constexpr const char* kHubAddress = "https://huggingface.co";

// Wraps a value reader as a validator whose failure text is the reader's message.
template <class F>
CLI::Validator reader(F f) {
  // CLI11 takes an empty text as success and any other as the error message. The value that f read
  // is dropped; Level reads the same text again once the parse is over. So a reader must judge the
  // same text the same way both times, and its failure needs a message that is not empty, or a bad
  // value would pass.
  return CLI::Validator(
      [f](std::string& s) -> std::string {
        auto r = f(s);
        return r ? std::string() : r.error().message;
      },
      "", "");
}

CLI::Validator unicode_text() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return is_valid_utf8(s) ? std::string() : "invalid UTF-8 was detected";
      },
      "", "");
}

// The syntax of a value. validator_of turns it into the check made during the parse, and the
// getter that later reads the option must fit it, because getters unwrap without a test. An option
// of kind U32 can be read with Level::u32; a Text option read that way would unwrap a failed
// result when the user types "abc".
enum class Kind {
  Text,
  Path,
  Address,
  U32,
  U64,
  LayerWin,
  RingWin,
  Peer,
  Node,
  Hash,
  Backend,
  Kv,
  Wire
};

// A new kind needs a case here, or its values are checked as plain text by the last line.
CLI::Validator validator_of(Kind k) {
  switch (k) {
    case Kind::Text: return unicode_text();
    // Any bytes pass, since a file name need not be UTF-8 on Linux. Whether the file exists is not
    // looked at during the parse.
    case Kind::Path: return CLI::Validator([](std::string&) { return std::string(); }, "", "");
    case Kind::Address: return reader([](const std::string& s) { return parse_socket_address(s); });
    case Kind::U32: return reader([](const std::string& s) { return parse_u32(s); });
    case Kind::U64: return reader([](const std::string& s) { return parse_u64(s); });
    case Kind::LayerWin: return reader([](const std::string& s) { return parse_layer_window(s); });
    case Kind::RingWin:
      // One value may list several windows. For `0:20,40:60` the loop checks `0:20`, drops five
      // characters including the comma, checks `40:60` and stops. With no comma left, substr takes
      // the whole rest. After a trailing comma an empty piece goes to parse_ring_window. read_ring
      // splits the text in the same way, so the two loops must change together.
      return reader([](const std::string& s) -> Result<void> {
        if (!is_valid_utf8(s)) return fail("invalid UTF-8 was detected");
        std::string_view rest = s;
        while (true) {
          auto comma = rest.find(',');
          auto w = parse_ring_window(rest.substr(0, comma));
          if (!w) return std::unexpected(w.error());
          if (comma == std::string_view::npos) return {};
          rest.remove_prefix(comma + 1);
        }
      });
    case Kind::Peer:
      // The encoding is checked first, so broken bytes get a message of their own and never reach
      // the address parser. The parsed address is thrown away; returning Result<void> gives both
      // failures one type.
      return reader([](const std::string& s) -> Result<void> {
        if (!is_valid_utf8(s)) return fail("invalid UTF-8 was detected");
        auto r = parse_peer_address(s);
        if (!r) return std::unexpected(r.error());
        return {};
      });
    case Kind::Node:
      return reader([](const std::string& s) -> Result<void> {
        if (!is_valid_utf8(s)) return fail("invalid UTF-8 was detected");
        auto r = parse_node_id(s);
        if (!r) return std::unexpected(r.error());
        return {};
      });
    case Kind::Hash: return reader([](const std::string& s) { return parse_model_hash(s); });
    case Kind::Backend: return reader([](const std::string& s) { return parse_backend_word(s); });
    case Kind::Kv: return reader([](const std::string& s) { return parse_kv_cache_type(s); });
    case Kind::Wire: return reader([](const std::string& s) { return parse_wire_format(s); });
  }
  // Reached only by a value outside the enumeration.
  return unicode_text();
}

// Describes one option or positional before CLI11 knows of it. The helpers opt, many, req, pos and
// api_opt fill it, declare may add choices, and Builder::add turns it into a CLI11 option.
struct Arg {
  std::string name;  // "--api" or a positional's value name "FILE"
  Kind kind = Kind::Text;
  std::string value_name;  // shown after an option; ignored for positionals
  std::string help;
  // No default and an empty default differ here, but CLI11 gives back an empty text for both.
  // Where an empty default is meant, Level::has_empty_default must name the option as well.
  std::optional<std::string> default_text;
  bool required = false;
  bool repeatable = false;
  // If not empty, only these exact words are accepted, on top of the check that belongs to the
  // kind.
  std::vector<std::string> choices;
};

// Builds the declared tree on a CLI11 app. Every command takes --data as well, so that the one
// global option can stand anywhere and every help lists it.
class Builder {
 public:
  // Keeps a reference to the app, which must therefore outlive the builder. The formatter is set
  // before any command is added, because a CLI11 subcommand takes over its parent's formatter when
  // it is created; that is how the column width reaches the help screens of all commands.
  explicit Builder(CLI::App& root) : root_(root) {
    root_.name(kProgramName);
    root_.description("The Tavrin agent that runs on every device");
    root_.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kAgentVersion));
    root_.set_help_flag("-h,--help", "Print help");
    // Zero is allowed so that the parse succeeds without a command, and parse_command_line can
    // then choose between an error and the help. The limit of one makes the parsed commands a
    // single path, which parsed_chain relies on.
    root_.require_subcommand(0, 1);
    root_.formatter(std::make_shared<CLI::Formatter>());
    root_.get_formatter()->column_width(34);
    add_data(&root_);
  }

  // Adds a command below the root or below a group. The parent app owns the result, so the pointer
  // is good as long as the root lives. Groups and single commands are made alike: a command
  // becomes a group as soon as something is added below it, and is_group finds that out later.
  CLI::App* command(CLI::App* parent, const std::string& name, const std::string& description) {
    auto* sub = parent->add_subcommand(name, description);
    sub->set_help_flag("-h,--help", "Print help");
    sub->require_subcommand(0, 1);
    add_data(sub);
    return sub;
  }

  // The `help` command of a level, listed after the declared commands.
  void help_command(CLI::App* level) {
    // Help is made without command(), so it takes no --data. parse_command_line recognizes it by
    // its name and answers it before any record is read.
    auto* h =
        level->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    h->set_help_flag("-h,--help", "Print help");
    // CLI11 keeps a reference to the vector that an option fills. A deque never moves its elements
    // when one is added at the end; in a growing vector the help commands declared earlier would
    // be left with dangling references.
    help_words_.emplace_back();
    h->add_option("COMMAND", help_words_.back(), "The subcommand whose help to print")
        ->type_name("");
  }

  // Declares the option without a variable to fill. The texts stay inside the CLI11 option, and
  // Level looks them up by name after the parse.
  CLI::Option* add(CLI::App* cmd, const Arg& a) {
    CLI::Option* o;
    // Searching backwards from position 0 tests only the beginning: `--api` gives 0 and is an
    // option, `FILE` gives npos and is a positional.
    bool positional = a.name.rfind("--", 0) != 0;
    // The help text is const here, and that matters: CLI11 would take a string that is not const
    // in this place as the variable to fill.
    o = cmd->add_option(a.name, a.help);
    if (positional) {
      o->type_name("");
    } else {
      o->type_name(a.value_name);
    }
    o->check(validator_of(a.kind));
    if (!a.choices.empty()) o->check(CLI::IsMember(a.choices));
    // Stores a text for the help and for Level::value. The option's count stays 0, which is how a
    // default is told from a typed value.
    if (a.default_text) o->default_str(*a.default_text);
    if (a.required) o->required();
    if (a.repeatable) {
      // Each use takes one value and all are kept in order: `--relay a --relay b` gives a list of
      // two.
      o->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      // A second use fails the parse, so that neither value wins silently. Level::value can
      // therefore take the first result as the only one.
      o->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    // Keeps an option from swallowing the words after its value, which may be positionals or the
    // next command.
    o->allow_extra_args(false);
    return o;
  }

  // A flag is read through its count alone. Like a single option, it fails the parse when it is
  // written twice.
  CLI::Option* flag(CLI::App* cmd, const std::string& name, const std::string& help) {
    auto* o = cmd->add_flag(name, help);
    o->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return o;
  }

  // The --data option of the root and of each command, in the order they were declared. The apps
  // own the options; parse_command_line goes through this list to find the one that was used.
  std::vector<CLI::Option*> data_options;

 private:
  // The policy rejects a second --data at the same level. At another level it is a different CLI11
  // option with a count of its own, so parse_command_line has to add the counts up.
  void add_data(CLI::App* app) {
    auto* o = app->add_option("--data", kDataHelp);
    o->type_name("DATA")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->allow_extra_args(false);
    data_options.push_back(o);
  }
  CLI::App& root_;
  std::deque<std::vector<std::string>> help_words_;
};

// Gives an option that may be left out and may be used once; many, req and choices loosen or
// tighten that afterwards.
Arg opt(std::string name, Kind kind, std::string value_name, std::string help = "",
        std::optional<std::string> def = std::nullopt) {
  Arg a;
  a.name = std::move(name);
  a.kind = kind;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.default_text = std::move(def);
  return a;
}
Arg many(std::string name, Kind kind, std::string value_name, std::string help = "") {
  Arg a = opt(std::move(name), kind, std::move(value_name), std::move(help));
  a.repeatable = true;
  return a;
}
// Takes the Arg by value and hands back the changed copy, so it can be wrapped around opt within
// the call to Builder::add.
Arg req(Arg a) {
  a.required = true;
  return a;
}
// Required unless the caller says otherwise. CLI11 fills positionals in the order in which they
// were added, so the order of the pos calls for a command is the order in which the user types
// them.
Arg pos(std::string name, Kind kind, std::string help = "", bool required = true,
        std::optional<std::string> def = std::nullopt) {
  Arg a;
  a.name = std::move(name);
  a.kind = kind;
  a.help = std::move(help);
  a.required = required;
  a.default_text = std::move(def);
  return a;
}
// With the default, Level::address always finds a text to read. Without it, maybe_address gives
// nullopt until --api is typed; that is how the record of `relay add` or `relay remove` shows
// whether the user asked for the running service.
Arg api_opt(std::string help = "", bool with_default = true) {
  return opt("--api", Kind::Address, "API", std::move(help),
             with_default ? std::optional<std::string>(kDefaultApi) : std::nullopt);
}

// Help lists commands in the order of these blocks, which is why each help_command call follows
// its siblings. The names are a contract with the readers below: read_command compares command
// names, and Level finds options by theirs. An option renamed here but not there throws
// std::logic_error when the command is read, and parse_command_line does not catch that.
void declare(Builder& b, CLI::App& root) {
  // info
  {
    auto* c =
        b.command(&root, "info", "Describe this device as it would announce itself to a cluster");
    b.flag(c, "--json", "Print JSON instead of text");
  }
  // report
  {
    auto* c = b.command(
        &root, "report",
        "Reporting to the centre: `on` (to the Tavrin centre, or --url), `off`, or `status`. Only "
        "numbers are sent: the devices by platform, what they offer, the model and its speed, and "
        "crashes; never a prompt, an answer or a name. A device reports only if it holds the "
        "cluster "
        "key");
    // The list of choices makes an unknown action fail in the parse, so read_command can pass the
    // word on without looking at it.
    Arg action = pos("ACTION", Kind::Text);
    action.choices = {"on", "off", "status"};
    b.add(c, action);
    b.add(c, opt("--url", Kind::Text, "URL", "Another centre's report address (https)"));
  }
  // id
  {
    auto* c = b.command(&root, "id", "Print this node's id, creating its key if needed");
    b.add(c, opt("--key", Kind::Path, "KEY",
                 "The key file (default: the user's data directory, tavrin/node.key)"));
  }
  // ring
  {
    auto* c =
        b.command(&root, "ring",
                  "Run windows of a model as one node of a ring. The node with a prompt is the "
                  "head: it holds "
                  "layer 0 and the output head and generates; the others serve until stopped");
    b.add(c, req(opt("--model", Kind::Path, "MODEL",
                     "The GGUF model; every node of the ring uses the same file")));
    // Not required by the parse: without it read_ring leaves the list of windows empty. Windows
    // may be joined by commas, spread over several uses, or both.
    b.add(c, many("--layers", Kind::RingWin, "LAYERS",
                  "This node's windows in ring order, e.g. `0:20,40:60,80:81`; layer N of an "
                  "N-layer model is the "
                  "output head"));
    // read_ring unwraps this address right away, which holds because the parse fails when the
    // option is left out.
    b.add(c, req(opt("--next", Kind::Peer, "NEXT",
                     "The next node of the ring: `<node id>@<ip:port>`")));
    b.add(
        c,
        many("--relay", Kind::Text, "RELAY",
             "A relay to keep a connection to and dial the neighbors through (`https://host:port`, "
             "with "
             "`?token=SECRET` if it wants one); give it for a ring across networks, where a node "
             "behind a NAT "
             "cannot be dialed directly. A neighbor then needs no address: `<node id>@0.0.0.0:0`"));
    b.add(c, many("--prev", Kind::Node, "PREV",
                  "The ids connections are accepted from; give it more than once for a replica "
                  "that must also "
                  "accept the node it stands in for. Connections from anyone else are refused"));
    b.add(c,
          opt("--next-replica", Kind::Peer, "NEXT_REPLICA",
              "The device that takes the next node's place if it leaves: `<node id>@<ip:port>`"));
    b.add(c, opt("--listen", Kind::Address, "LISTEN",
                 "Where this node listens for the previous node", kDefaultListen));
    b.flag(c, "--mirror-only",
           "Only mirror: run the frames a live node sends to keep this node's KV cache in step, "
           "and connect to no "
           "next node. A node started this way is the replica of the windows it holds");
    b.add(c, opt("--replica", Kind::Peer, "REPLICA",
                 "The device holding a replica of this node's windows: `<node id>@<ip:port>`. It "
                 "is sent a copy of "
                 "every frame this node receives, so it can carry an answer on from the same token "
                 "if this node "
                 "leaves"));
    b.add(c, opt("--prompt", Kind::Text, "PROMPT", "The prompt; given only on the head"));
    b.add(c, opt("--generate", Kind::U32, "GENERATE", "Tokens to generate (head)", "64"));
    b.add(c, opt("--parallel", Kind::U64, "PARALLEL",
                 "Head: send this many copies of the prompt around the ring at once and report the "
                 "total throughput",
                 "1"));
    // The value name MS is only for display. Level finds the option as arrive_over, which follows
    // from `--arrive-over`.
    b.add(c, opt("--arrive-over", Kind::U32, "MS",
                 "Head: the copies of --parallel arrive one after another, evenly over this many "
                 "milliseconds, and the report gives the 95th percentile of their first tokens; 0: "
                 "all at once",
                 "0"));
    b.add(c,
          opt("--backend", Kind::Backend, "BACKEND",
              "Backend for this node's layers: auto, cpu, cuda, hip, vulkan, metal, opencl, sycl",
              "auto"));
    b.add(c, opt("--max-tokens", Kind::U32, "MAX_TOKENS", "KV cache capacity in tokens", "4096"));
    b.add(c, opt("--conversations", Kind::U32, "CONVERSATIONS",
                 "Conversations the ring holds at once, each in a cache of its own of "
                 "MAX_TOKENS / CONVERSATIONS tokens; the same on every node; 1: every "
                 "conversation in one cache that all share",
                 "1"));
    b.add(c, opt("--chunk", Kind::U32, "CHUNK", "Prompt tokens per prefill step", "256"));
    b.add(c,
          opt("--kv", Kind::Kv, "KV",
              "The KV cache's element type: f16, q8 or q4 (`q8_0`, `q4_0`); the same on every node",
              "f16"));
    b.add(c, opt("--threads", Kind::U32, "THREADS",
                 "Threads for this node's layers; 0: all physical cores", "0"));
    b.add(c, opt("--draft", Kind::U32, "DRAFT",
                 "Head: tokens guessed ahead and checked by the ring in one round (greedy sampling "
                 "only); 0: none",
                 "4"));
    b.add(c, opt("--draft-model", Kind::Path, "DRAFT_MODEL",
                 "Head: a small model with the same vocabulary that guesses the drafts (instead of "
                 "what was said "
                 "before)"));
    b.add(c, opt("--wire", Kind::Wire, "WIRE",
                 "Element type of the hidden state between nodes: f16, bf16, f32 or f8; the same "
                 "on every node",
                 "f16"));
    b.add(c, opt("--key", Kind::Path, "KEY",
                 "The key file (default: the user's data directory, tavrin/node.key)"));
    b.add(c, opt("--engine", Kind::Path, "ENGINE",
                 "The tavrin-engine executable (default: next to tavrin-node)"));
  }
  // create
  {
    auto* c = b.command(&root, "create",
                        "Create a cluster with this device as its first member and admin");
    b.add(c, opt("--name", Kind::Text, "NAME", "The cluster's name", "Home cluster"));
    b.add(c, many("--relay", Kind::Text, "RELAY",
                  fmt::format("A relay for devices on other networks: {}, with `?token=SECRET` "
                              "when it wants one; may "
                              "be given more than once",
                              kExampleRelay)));
  }
  // relay
  {
    auto* g =
        b.command(&root, "relay",
                  "The relays this device meets the cluster's devices on other networks through");
    b.command(g, "list", "List them");
    auto* add = b.command(g, "add",
                          fmt::format("Add one: {}, with `?token=SECRET` when it wants one; "
                                      "`serve` uses it from its next start",
                                      kExampleRelay));
    b.add(add, pos("URL", Kind::Text, "The relay's address"));
    b.add(add, api_opt("Through this device's running service (its API, `127.0.0.1:7600`): the "
                       "computers of the "
                       "cluster agree and every member learns the relay. A cluster whose changes "
                       "are signed takes one "
                       "no other way",
                       false));
    auto* rm = b.command(g, "remove", "Remove one");
    b.add(rm, pos("URL", Kind::Text, "The relay's address, with or without its token"));
    b.add(rm, api_opt("Through this device's running service, as `add --api`", false));
    b.help_command(g);
  }
  // service
  {
    auto* g = b.command(&root, "service",
                        "Run this device's service whenever the device is on: a systemd user unit, "
                        "a launch agent, or "
                        "a task at sign-in");
    auto* in = b.command(g, "install", "Install it and start it now");
    b.add(in,
          opt("--listen", Kind::Address, "LISTEN", "Where the service listens", kDefaultListen));
    b.add(in, api_opt("Where the control API and the panel listen"));
    b.add(in,
          opt("--panel", Kind::Path, "PANEL", "The panel's built files (web/apps/panel/build)"));
    b.flag(in, "--print", "Show what would be done, and do nothing");
    auto* un = b.command(g, "uninstall", "Stop it and remove it");
    b.flag(un, "--print", "Show what would be done, and do nothing");
    b.help_command(g);
  }
  // invite
  {
    auto* c = b.command(&root, "invite",
                        "Invite one device: show a ticket as a QR code, then confirm the four "
                        "symbols when the device "
                        "asks to join. While `serve` runs, use `serve --invite` instead");
    b.add(c, opt("--listen", Kind::Address, "LISTEN",
                 "Where this node listens for the new device: the port `serve` uses, so the ticket "
                 "stays right for it",
                 kDefaultListen));
    b.add(c, opt("--minutes", Kind::U64, "MINUTES", "Minutes the ticket stays valid, at most 10",
                 "10"));
    b.add(c, many("--relay", Kind::Text, "RELAY",
                  "A relay for devices on other networks; may be given more than once"));
  }
  // join
  {
    auto* c = b.command(&root, "join", "Join a cluster with the ticket another device shows");
    b.add(c, pos("TICKET", Kind::Text,
                 "The ticket: the text under the QR code, starting with TAVRIN:"));
    b.add(c, opt("--name", Kind::Text, "NAME",
                 "This device's name in the cluster (default: its host name)"));
  }
  // members
  {
    auto* c = b.command(
        &root, "members",
        "List the members of this device's cluster; while `serve` runs, as its service knows them");
    b.add(c, api_opt("The control API of this device's service, asked when the service holds the "
                     "cluster's state"));
  }
  // remove
  {
    auto* c = b.command(&root, "remove",
                        "Remove a member from the cluster: the computers of the cluster agree, "
                        "then let it in no more. "
                        "Admins only; this device's service must run");
    b.add(c, pos("MEMBER", Kind::Text, "The member: its device name, or the start of its id"));
    b.add(c, api_opt("The control API of this device's service"));
  }
  // serve
  {
    auto* c = b.command(&root, "serve",
                        "Run this device's service: talk to the cluster and show what its devices "
                        "do; Ctrl-C stops it");
    b.add(c, opt("--listen", Kind::Address, "LISTEN", "Where the service listens", kDefaultListen));
    b.flag(c, "--invite", "Open an invitation for one device right away and show its QR code");
    b.add(
        c,
        api_opt(
            "Where the control API and the panel listen; only this device can reach the default"));
    b.add(c, opt("--panel", Kind::Path, "PANEL",
                 "The panel's built files (web/apps/panel/build), served at the API's address"));
    b.flag(c, "--anchor",
           "This computer is its public cluster's anchor (docs/GLOBAL.md §4): it names itself the "
           "only anchor and "
           "starts the model it holds once the givers' memory fits it. Kept for the next starts");
  }
  // model
  {
    auto* g = b.command(&root, "model",
                        "Models on this device: add a file, list them, fetch a window of layers "
                        "from another member, "
                        "export it");
    auto* pull = b.command(
        g, "pull",
        "Download a model once, from Hugging Face, check it against its published SHA-256 and add "
        "it; the other members then fetch its layers from this device. A download that broke off "
        "resumes. Stop `serve` on this device first");
    b.add(pull, pos("REPO", Kind::Text,
                    "The repository, such as unsloth/GLM-4.7-Flash-GGUF, or a model of `model "
                    "catalog` by a part of "
                    "its name"));
    // May be left out, and the record then has no file. The quantization always has a text, typed
    // or default, so its presence does not show that the user chose one.
    b.add(pull, pos("FILE", Kind::Text,
                    "The file in it, such as GLM-4.7-Flash-Q4_K_M.gguf; for a model of the "
                    "catalog, give --quant "
                    "instead",
                    false));
    b.add(pull,
          opt("--quant", Kind::Text, "QUANT",
              "The quantization of a catalog model, such as `Q4_K_M` or `UD-Q2_K_XL`", "Q4_K_M"));
    b.add(pull, opt("--to", Kind::Path, "TO",
                    "Where the file is kept (default: the node's data directory, downloads)"));
    b.add(pull, opt("--source", Kind::Text, "SOURCE",
                    "Another source that answers like Hugging Face", kHubAddress));
    // Offers no --api, since run_command prints the catalog from a built-in table without asking
    // any service.
    b.command(g, "catalog",
              "The models a cluster can run: mixtures of experts the engine splits, with their "
              "quantizations and sizes");
    auto* add = b.command(
        g, "add",
        "Add a GGUF file. It stays where it is — do not change it afterwards — and the other "
        "members can fetch it while `serve` runs");
    b.add(add, pos("PATH", Kind::Path, "The GGUF file"));
    auto* list = b.command(g, "list",
                           "List the models on this device, whole or in part; while `serve` runs, "
                           "as its service knows "
                           "them");
    b.add(list, api_opt("The control API of this device's service, asked when the service holds "
                        "the model store"));
    auto* fetch = b.command(
        g, "fetch",
        "Fetch a window of layers of a model another member has; only those bytes travel, and an "
        "interrupted fetch resumes. Stop `serve` on this device first");
    b.add(fetch, pos("HASH", Kind::Hash,
                     "The model's hash, as `model list` shows it on the device that has it"));
    b.add(fetch,
          req(opt(
              "--layers", Kind::LayerWin, "LAYERS",
              "The window of layers, e.g. 0:40; layer N of an N-layer model is the output head")));
    // The returned options are kept only to tie --at to --from below.
    auto* from = b.add(
        fetch,
        opt("--from", Kind::Text, "FROM",
            "The member to fetch from, by name or the start of its id (default: each member in "
            "turn)"));
    auto* at = b.add(
        fetch,
        opt("--at", Kind::Address, "AT",
            "Where that member is now, e.g. 192.168.1.100:7700, when its address changed; it is "
            "remembered"));
    // An address alone does not say which member is meant, so --at without --from fails in the
    // parse. A fetch record with an address therefore has a member too.
    at->needs(from);
    b.add(fetch, opt("--name", Kind::Text, "NAME",
                     "The name to keep the model under (default: the name in its header)"));
    auto* exp = b.command(
        g, "export",
        "Write a window of a model to a file the engine loads: the model's full length, holes "
        "outside the window");
    b.add(exp, pos("MODEL", Kind::Text, "The model's name or hash"));
    b.add(exp, req(opt("--layers", Kind::LayerWin, "LAYERS", "The window of layers, e.g. 0:40")));
    b.add(exp, req(opt("--out", Kind::Path, "OUT", "The file to write")));
    b.flag(exp, "--compact",
           "Write a GGUF of the window alone (the model's metadata, only the window's tensors) "
           "instead of a file of "
           "the model's length with the window in place: for a device that cannot map the whole "
           "model");
    b.help_command(g);
  }
  // recovery
  {
    auto* g = b.command(
        &root, "recovery",
        "The recovery file (PLAN §11): `save` seals the cluster key with a password, on a computer "
        "that holds it; `load` opens one on a member computer, which becomes an administrator when "
        "its "
        "service next starts");
    auto* save = b.command(
        g, "save",
        "Seal the cluster key into FILE with a password asked for here; keep the file apart from "
        "every computer");
    b.add(save, pos("FILE", Kind::Path));
    auto* load = b.command(g, "load", "Open FILE with its password on this member computer");
    b.add(load, pos("FILE", Kind::Path));
    b.help_command(g);
  }
  // group
  {
    auto* c = b.command(
        &root, "group",
        "A group of devices in an organization's cluster (PLAN §11): when its devices help "
        "(--hours "
        "19:00-08:00, more than once), how many cores they give (--cores), which models its "
        "members "
        "may ask (--model, more than once; none: every model); or --remove it. Admins only; this "
        "device's service must run");
    b.add(c, pos("NAME", Kind::Text));
    b.add(c, many("--hours", Kind::Text, "HOURS"));
    b.add(c, opt("--cores", Kind::U32, "CORES", "", "0"));
    b.add(c, many("--model", Kind::Text, "MODEL"));
    b.flag(c, "--remove", "");
    b.add(c, api_opt());
  }
  // key
  {
    auto* g = b.command(&root, "key",
                        "Keys of the local API in an organization's cluster (PLAN §11): what a "
                        "program asks with a key "
                        "is counted against the key's member. An administrator makes anyone's; a "
                        "developer its own. "
                        "This device's service must run");
    auto* cr = b.command(g, "create",
                         "Make a key named NAME, for --owner (a member's name or the start of its "
                         "id) or this device; "
                         "the key shows once");
    b.add(cr, pos("NAME", Kind::Text));
    b.add(cr, opt("--owner", Kind::Text, "OWNER"));
    b.add(cr, api_opt());
    auto* rv = b.command(g, "revoke", "Revoke the key ID");
    b.add(rv, pos("ID", Kind::Text));
    b.add(rv, api_opt());
    b.help_command(g);
  }
  // batch
  {
    auto* c =
        b.command(&root, "batch",
                  "A code for many computers at once in an organization's cluster (PLAN §11): up "
                  "to --devices "
                  "devices for --hours hours; each that joins waits for an administrator to let it "
                  "in, and goes "
                  "into --group. Admins holding the cluster key; this device's service must run");
    b.add(c, pos("NAME", Kind::Text));
    b.add(c, opt("--devices", Kind::U32, "DEVICES", "", "10"));
    b.add(c, opt("--hours", Kind::U32, "HOURS", "", "72"));
    // The empty default works together with an entry in Level::has_empty_default. Without that
    // entry, need("group") would throw whenever --group is left out.
    b.add(c, opt("--group", Kind::Text, "GROUP", "", ""));
    b.add(c, api_opt());
  }
  // job
  {
    auto* c = b.command(
        &root, "job",
        "A developer's job on the administrators' reserve (PLAN §11): every line of FILE asked as "
        "a "
        "question, the answers written to --out as JSON lines. This device's service must run");
    b.add(c, pos("FILE", Kind::Path));
    b.add(c, req(opt("--out", Kind::Path, "OUT")));
    b.add(c, opt("--max-tokens", Kind::U32, "MAX_TOKENS", "Tokens each answer may take at most",
                 "512"));
    b.add(c, api_opt());
  }
  // audit
  {
    auto* c = b.command(
        &root, "audit",
        "The audit of an organization's cluster (PLAN §11) as CSV: who changed what, or with "
        "--usage "
        "who used how many tokens each day; never a conversation. To --out FILE, or here. This "
        "device's service must run");
    b.flag(c, "--usage", "");
    b.add(c, opt("--out", Kind::Path, "OUT"));
    b.add(c, api_opt());
  }
  // tokens
  {
    auto* g = b.command(&root, "tokens",
                        "Tokens in an organization's cluster (PLAN §11): how people get them, and "
                        "tokens given out of "
                        "the administrators' reserve. Admins only; this device's service must run");
    auto* pol = b.command(
        g, "policy",
        "How people get tokens: --earn (a device's person spends what it earned), or limits a day "
        "(--daily, and --department NAME=TOKENS for a department's own); --reserve is the "
        "administrators' share, in percent");
    b.flag(pol, "--earn", "");
    b.add(pol, opt("--daily", Kind::U64, "DAILY", "", "0"));
    b.add(pol, many("--department", Kind::Text, "DEPARTMENT"));
    // Takes a value here but is a flag under `person`. parse_command_line leaves a name that is
    // used both ways to the parser, so `--reserve=30` is accepted here.
    b.add(pol, opt("--reserve", Kind::U32, "RESERVE", "", "30"));
    b.add(pol, api_opt());
    auto* give = b.command(g, "give",
                           "Give MEMBER so many tokens out of the reserve; it closes the member's "
                           "request for more, if "
                           "one waits");
    b.add(give, pos("MEMBER", Kind::Text));
    b.add(give, pos("TOKENS", Kind::U64));
    b.add(give, api_opt());
    auto* ask =
        b.command(g, "ask", "Ask the administrators for TOKENS more, with a REASON they read");
    b.add(ask, pos("TOKENS", Kind::U64));
    // If left out, the record carries an empty reason rather than none, again by way of
    // has_empty_default.
    b.add(ask, pos("REASON", Kind::Text, "", false, ""));
    b.add(ask, api_opt());
    auto* rq =
        b.command(g, "requests", "The requests for more tokens waiting for an administrator");
    b.add(rq, api_opt());
    auto* later = b.command(
        g, "later",
        "Leave MEMBER's request for more tokens for later: the computers stop showing it");
    b.add(later, pos("MEMBER", Kind::Text));
    b.add(later, api_opt());
    b.help_command(g);
  }
  // measure
  {
    auto* c = b.command(
        &root, "measure",
        "Every device of the cluster measures itself again (\"Measure all\", PLAN §11): its "
        "processor, "
        "memory and disk, and a layer of the running model; the next plan places it by what it "
        "measured. Admins; the service must run");
    b.add(c, api_opt());
  }
  // person
  {
    auto* c = b.command(&root, "person",
                        "Set a member's role and department in an organization's cluster (PLAN "
                        "§11). Admins only; this "
                        "device's service must run. The cluster keeps one administrator at least");
    b.add(c, pos("MEMBER", Kind::Text, "The member: its device name, or the start of its id"));
    // Built in steps, because the helper functions have no parameter for choices. Only these three
    // words can reach the record.
    Arg role = req(opt("--role", Kind::Text, "ROLE"));
    role.choices = {"admin", "developer", "user"};
    b.add(c, role);
    b.add(c, opt("--department", Kind::Text, "DEPARTMENT", "Its department; none if left out", ""));
    b.flag(c, "--reserve",
           "A machine with no person: what it earns goes to the administrators' reserve");
    b.add(c, opt("--group", Kind::Text, "GROUP",
                 "Its group of devices (see `group`); none if left out", ""));
    b.add(c, api_opt("The control API of this device's service"));
  }
  // update
  {
    auto* g = b.command(&root, "update",
                        "Updates as files in an organization (PLAN §11): load the update file the "
                        "centre gives on an "
                        "administrator's computer, and every computer updates from the cluster, a "
                        "few at a time; or "
                        "stop a rollout");
    auto* load = b.command(
        g, "load",
        "Checks each installer against the app's update key and offers the update to the cluster");
    b.add(load, pos("FILE", Kind::Path,
                    "A folder, or a .tar of one, with the centre's channel files "
                    "(<target>-<arch>.json) and their "
                    "installers"));
    b.add(load, opt("--at-once", Kind::U32, "AT_ONCE",
                    "How many devices update at a time; the next ones wait half an hour after them",
                    "5"));
    b.command(g, "stop", "Stops the rollout: devices not yet updated keep their version");
    b.help_command(g);
  }
  // Comes after all the blocks, so that help closes the root's list of commands.
  b.help_command(&root);
}

// ---- reading the record -------------------------------------------------------------------------

// A failure of reading the record: the parser's kind of error, with its message.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the typed values of one command by id, after the parse. It holds a bare pointer into the
// CLI11 tree, so it must not outlive the root app. The typed getters unwrap their parsers' results
// without a test: typed texts have passed the same parser as a validator, and defaults are
// expected to be valid. That holds only while the getter fits the Kind with which the option was
// declared.
class Level {
 public:
  explicit Level(const CLI::App* app) : app_(app) {}
  const CLI::Option* option(const std::string& id) const {
    // Ids with underscores name options with hyphens; positionals are named by their value name.
    std::string dashed = id;
    // Only the option form is changed. The id next_replica finds `--next-replica`, while file
    // finds the positional `FILE` through upper.
    for (auto& c : dashed)
      if (c == '_') c = '-';
    for (const auto* o : app_->get_options())
      if (o->get_name() == "--" + dashed || o->get_name() == upper(id)) return o;
    // An unknown id is a mistake in the program, not in the input. So it is a logic_error and not
    // a ReadError, and it is not shown to the user as a usage error.
    throw std::logic_error(
        fmt::format("Mismatch between definition and access of `{}`. no such argument", id));
  }
  // Looks in three places in turn: the typed value, the default, nothing. For `--generate` left
  // out, the count is 0 and the default gives "64"; for `--prompt` left out there is no default,
  // and the result is nullopt.
  std::optional<std::string> value(const std::string& id) const {
    const auto* o = option(id);
    if (o->count() > 0 && !o->results().empty()) return o->results().front();
    // CLI11 reports an empty text both for no default and for an empty one; has_empty_default
    // tells the two apart.
    if (!o->get_default_str().empty() || has_empty_default(id)) return o->get_default_str();
    return std::nullopt;
  }
  // Required options that are missing already fail in the parse, so this throw is a second guard,
  // for options that have neither a value nor a default. parse_command_line catches it and prints
  // it as a usage error.
  std::string need(const std::string& id) const {
    auto v = value(id);
    if (!v)
      throw ReadError(fmt::format("the following required argument was not provided: {}", id));
    return *v;
  }
  // Gives only what was typed, in the order of typing; a default is not consulted, and nothing
  // typed gives an empty list.
  std::vector<std::string> list(const std::string& id) const {
    const auto* o = option(id);
    return o->count() > 0 ? o->results() : std::vector<std::string>{};
  }
  bool flag(const std::string& id) const { return option(id)->count() > 0; }
  SocketAddress address(const std::string& id) const { return *parse_socket_address(need(id)); }
  // Empty only when nothing was typed and no default was declared. A typed text that does not
  // parse cannot get here, because its validator has stopped the parse.
  std::optional<SocketAddress> maybe_address(const std::string& id) const {
    auto v = value(id);
    if (!v) return std::nullopt;
    return *parse_socket_address(*v);
  }
  std::uint32_t u32(const std::string& id) const { return *parse_u32(need(id)); }
  std::uint64_t u64(const std::string& id) const { return *parse_u64(need(id)); }
  std::optional<Path> maybe_path(const std::string& id) const {
    auto v = value(id);
    if (!v) return std::nullopt;
    return Path(*v);
  }
  Path path(const std::string& id) const { return Path(need(id)); }
  std::optional<PeerAddress> maybe_peer(const std::string& id) const {
    auto v = value(id);
    if (!v) return std::nullopt;
    return *parse_peer_address(*v);
  }

  // The chosen command of this level.
  const CLI::App* chosen() const {
    // Without a filter, get_subcommands gives the commands that were parsed, not those declared.
    // Null means that the level was left without a command; callers test for that before they
    // build a Level from it.
    for (const auto* s : app_->get_subcommands())
      if (s->get_name() != "help") return s;
    return nullptr;
  }
  const CLI::App* app() const { return app_; }

 private:
  // Changes ASCII letters only, so the result does not depend on the locale. That is enough for
  // the names of positionals declared here.
  static std::string upper(std::string s) {
    for (auto& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }
  // The four text options whose default is the empty text.
  bool has_empty_default(const std::string& id) const {
    // The entries pair a command's own name with an option id and must follow the tree. For
    // `tokens ask` the name is "ask", not "tokens", since app_ is the innermost command.
    std::string n = app_->get_name();
    return (n == "batch" && id == "group") || (n == "ask" && id == "reason") ||
           (n == "person" && (id == "department" || id == "group"));
  }
  const CLI::App* app_;
};

// Being noreturn, it lets callers use the pointer they have just tested without an else branch.
// parse_command_line usually answers a missing command earlier, through is_group.
[[noreturn]] void missing_subcommand() {
  throw ReadError("a subcommand is required but one was not provided");
}

// Fills the ring's record field by field. The options that are unwrapped here have all been
// checked during the parse or come from a default, so a failure can only come from a declaration
// that does not fit.
std::unique_ptr<RingArgs> read_ring(const Level& l) {
  auto r = std::make_unique<RingArgs>();
  r->model = l.path("model");
  // Two loops, because windows can be repeated and joined: `--layers 0:20,40:60 --layers 80:81`
  // gives three windows in that order. The order is kept, since it is the order in the ring.
  for (const auto& text : l.list("layers")) {
    std::string_view rest = text;
    while (true) {
      auto comma = rest.find(',');
      r->layers.push_back(*parse_ring_window(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  r->next = *parse_peer_address(l.need("next"));
  r->relay = l.list("relay");
  // An empty list when --prev is not given; no id is put in its place.
  for (const auto& p : l.list("prev")) r->prev.push_back(*parse_node_id(p));
  r->next_replica = l.maybe_peer("next_replica");
  r->listen = l.address("listen");
  r->mirror_only = l.flag("mirror_only");
  r->replica = l.maybe_peer("replica");
  // Stays optional, so the record tells a node without a prompt from one whose prompt was given.
  r->prompt = l.value("prompt");
  r->generate = l.u32("generate");
  r->parallel = l.u64("parallel");
  r->arrive_over = l.u32("arrive_over");
  r->backend = *parse_backend_word(l.need("backend"));
  r->max_tokens = l.u32("max_tokens");
  r->conversations = l.u32("conversations");
  r->chunk = l.u32("chunk");
  r->kv = *parse_kv_cache_type(l.need("kv"));
  r->threads = l.u32("threads");
  r->draft = l.u32("draft");
  r->draft_model = l.maybe_path("draft_model");
  r->wire = *parse_wire_format(l.need("wire"));
  r->key = l.maybe_path("key");
  r->engine = l.maybe_path("engine");
  return r;
}

// Reads the command below `model`. The values in braces are matched to the record's members by
// position, so their order here must follow the order of the members; two texts exchanged by
// mistake would still compile.
ModelAction read_model(const Level& g) {
  const auto* c = g.chosen();
  if (!c) missing_subcommand();
  Level l(c);
  const std::string& n = c->get_name();
  if (n == "pull")
    return {ModelAction::Pull{l.need("repo"), l.value("file"), l.need("quant"), l.maybe_path("to"),
                              l.need("source")}};
  if (n == "catalog") return {ModelAction::Catalog{}};
  if (n == "add") return {ModelAction::Add{l.path("path")}};
  if (n == "list") return {ModelAction::List{l.address("api")}};
  if (n == "fetch") {
    ModelAction::Fetch f;
    f.hash = *parse_model_hash(l.need("hash"));
    f.layers = *parse_layer_window(l.need("layers"));
    f.from = l.value("from");
    // Set only together with f.from, which the parse has ensured.
    f.at = l.maybe_address("at");
    f.name = l.value("name");
    return {f};
  }
  if (n == "export")
    return {ModelAction::Export{l.need("model"), *parse_layer_window(l.need("layers")),
                                l.path("out"), l.flag("compact")}};
  // Not reached by the commands declared today. It turns a model command that is declared but has
  // no branch here into an error message.
  throw ReadError(fmt::format("the subcommand '{}' wasn't recognized", n));
}

// Turns the parsed tree into one alternative of CliCommand, going by the name of the chosen
// command. A new command needs its block in declare, its branch here and its place in
// kCommandNames, which run_command indexes by the alternative.
CliCommand read_command(const Level& root) {
  const auto* c = root.chosen();
  if (!c) missing_subcommand();
  Level l(c);
  const std::string& n = c->get_name();
  // Steps down into the command chosen inside a group. It is called only in branches for groups; a
  // single command has nothing below it and would end in missing_subcommand.
  auto sub = [&]() -> Level {
    const auto* s = l.chosen();
    if (!s) missing_subcommand();
    return Level(s);
  };
  if (n == "info") return Info{l.flag("json")};
  if (n == "report") return Report{l.need("action"), l.value("url")};
  if (n == "id") return Id{l.maybe_path("key")};
  // The ring's arguments arrive as a unique_ptr, so they are moved into the command rather than
  // copied.
  if (n == "ring") return read_ring(l);
  if (n == "create") return Create{l.need("name"), l.list("relay")};
  if (n == "relay") {
    Level s = sub();
    auto sn = s.app()->get_name();
    if (sn == "list") return RelayAction{RelayAction::List{}};
    if (sn == "add") return RelayAction{RelayAction::Add{s.need("url"), s.maybe_address("api")}};
    // Remove is what is left after the tests above, with no test of its own. Another relay command
    // must get its branch before this line, or it would be read as a removal. The last returns for
    // service, recovery, key, tokens and update work in the same way.
    return RelayAction{RelayAction::Remove{s.need("url"), s.maybe_address("api")}};
  }
  if (n == "service") {
    Level s = sub();
    if (s.app()->get_name() == "install")
      return ServiceAction{ServiceAction::Install{s.address("listen"), s.address("api"),
                                                  s.maybe_path("panel"), s.flag("print")}};
    return ServiceAction{ServiceAction::Uninstall{s.flag("print")}};
  }
  if (n == "invite") return Invite{l.address("listen"), l.u64("minutes"), l.list("relay")};
  if (n == "join") return Join{l.need("ticket"), l.value("name")};
  if (n == "members") return Members{l.address("api")};
  if (n == "remove") return Remove{l.need("member"), l.address("api")};
  if (n == "serve")
    return Serve{l.address("listen"), l.flag("invite"), l.address("api"), l.maybe_path("panel"),
                 l.flag("anchor")};
  if (n == "model") return read_model(l);
  if (n == "recovery") {
    Level s = sub();
    if (s.app()->get_name() == "save") return RecoveryAction{RecoveryAction::Save{s.path("file")}};
    return RecoveryAction{RecoveryAction::Load{s.path("file")}};
  }
  if (n == "group")
    return Group{l.need("name"),  l.list("hours"),  l.u32("cores"),
                 l.list("model"), l.flag("remove"), l.address("api")};
  if (n == "key") {
    Level s = sub();
    if (s.app()->get_name() == "create")
      return KeyAction{KeyAction::Create{s.need("name"), s.value("owner"), s.address("api")}};
    return KeyAction{KeyAction::Revoke{s.need("id"), s.address("api")}};
  }
  // The group comes through need even though it may be left out: its empty default makes need
  // return an empty text instead of throwing.
  if (n == "batch")
    return Batch{l.need("name"), l.u32("devices"), l.u32("hours"), l.need("group"),
                 l.address("api")};
  if (n == "job") return Job{l.path("file"), l.path("out"), l.u32("max_tokens"), l.address("api")};
  if (n == "audit") return Audit{l.flag("usage"), l.maybe_path("out"), l.address("api")};
  if (n == "tokens") {
    Level s = sub();
    auto sn = s.app()->get_name();
    if (sn == "policy")
      return TokensAction{TokensAction::Policy{s.flag("earn"), s.u64("daily"), s.list("department"),
                                               s.u32("reserve"), s.address("api")}};
    if (sn == "give")
      return TokensAction{TokensAction::Give{s.need("member"), s.u64("tokens"), s.address("api")}};
    if (sn == "ask")
      return TokensAction{TokensAction::Ask{s.u64("tokens"), s.need("reason"), s.address("api")}};
    if (sn == "requests") return TokensAction{TokensAction::Requests{s.address("api")}};
    return TokensAction{TokensAction::Later{s.need("member"), s.address("api")}};
  }
  if (n == "measure") return Measure{l.address("api")};
  // Four of these members are read as plain texts, so the compiler would not notice two of them
  // exchanged. A department or group left out arrives as an empty text.
  if (n == "person")
    return Person{l.need("member"),  l.need("role"),  l.need("department"),
                  l.flag("reserve"), l.need("group"), l.address("api")};
  if (n == "update") {
    Level s = sub();
    if (s.app()->get_name() == "load")
      return UpdateAction{UpdateAction::Load{s.path("file"), s.u32("at_once")}};
    return UpdateAction{UpdateAction::Stop{}};
  }
  // A guard for a top-level command that is declared without a branch above; the names declared
  // today all return earlier.
  throw ReadError(fmt::format("the subcommand '{}' wasn't recognized", n));
}

// The path of parsed commands from the root down, the `help` command included.
std::vector<const CLI::App*> parsed_chain(const CLI::App& root) {
  // For `model pull` the result is the root, model and pull. Each level has at most one parsed
  // command, so the front one is the only one. The root is always there, so back() is valid for
  // callers, also after a failed parse, when the chain ends at the last command reached.
  std::vector<const CLI::App*> chain{&root};
  while (true) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.front());
  }
  return chain;
}

// Puts the names of all parents before the command's own, so that the line for pull begins with
// the program and model. The formatter sets line breaks around the usage; they are trimmed because
// report_error adds its own spacing.
std::string usage_of(const CLI::App* app) {
  std::string name = app->get_name();
  for (auto* p = app->get_parent(); p != nullptr; p = p->get_parent())
    name = p->get_name() + " " + name;
  auto f = std::make_shared<CLI::Formatter>();
  std::string u = f->make_usage(app, name);
  while (!u.empty() && u.back() == '\n') u.pop_back();
  while (!u.empty() && u.front() == '\n') u.erase(0, 1);
  return u;
}

// The help screen of a command, its usage line naming the whole path from the program.
std::string help_of(const CLI::App* app) {
  // Collects the parents from the inside out, each put before the ones found so far. It stays
  // empty for the root, whose name then stands alone without a leading space.
  std::string prev;
  for (auto* p = app->get_parent(); p != nullptr; p = p->get_parent())
    prev = prev.empty() ? p->get_name() : p->get_name() + " " + prev;
  // Not App::help, which hands over to a parsed command below this one.
  std::string name = prev.empty() ? app->get_name() : prev + " " + app->get_name();
  // Uses the app's own formatter, which carries the column width that Builder set on the root.
  return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

// Gives all usage errors one form: the message, the usage of the level where it went wrong, and a
// hint. It only prints; the caller returns the exit code.
void report_error(std::ostream& err, const std::string& message, const CLI::App* level) {
  err << "error: " << message << "\n\n"
      << usage_of(level) << "\n\nFor more information, try '--help'.\n";
}

bool is_group(const CLI::App* app) {
  // The filter that accepts everything makes CLI11 list the declared commands. Without a filter it
  // would list the parsed ones, and a group whose command was left out would look like a single
  // command.
  for (const auto* s : app->get_subcommands([](const CLI::App*) { return true; }))
    if (s) return true;
  return false;
}

// Follows exact names down from the given app and returns null at the first one that is not
// declared. An empty path gives the app itself, which is why a bare `help` shows the help of its
// own level. The name help is refused, so `help help` is an unrecognized subcommand.
const CLI::App* find_path(const CLI::App& root, const std::vector<std::string>& path) {
  const CLI::App* at = &root;
  for (const auto& name : path) {
    const CLI::App* next = nullptr;
    for (const auto* s : at->get_subcommands([](const CLI::App*) { return true; }))
      if (s->get_name() == name && name != "help") next = s;
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

}  // namespace

// Returns either a record with code -1, meaning that the caller should go on and run it, or no
// record with the exit code: 0 after help or version on out, 2 after a usage error on err. The
// steps depend on their order: flags with values are refused before the parse, help is answered
// before the test for a missing command, and the record is read last.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CLI::App root;
  Builder builder(root);
  declare(builder, root);

  // Called without a word, the program shows its help, but on err and with code 2, since nothing
  // was asked for.
  if (args.empty()) {
    err << help_of(&root);
    return {std::nullopt, 2};
  }
  // A flag takes no value, also not one joined with "=" (the parser would take "--json=true").
  {
    // Names are gathered over the whole tree, without the leading hyphens, before it is known
    // which command is meant. A name can therefore land in both sets, as reserve does.
    std::set<std::string> flags, valued;
    std::function<void(const CLI::App*)> collect = [&](const CLI::App* a) {
      for (const auto* o : a->get_options())
        for (const auto& n : o->get_lnames())
          (o->get_expected_min() == 0 ? flags : valued).insert(n);
      for (const auto* sub : a->get_subcommands([](const CLI::App*) { return true; })) collect(sub);
    };
    collect(&root);
    for (const auto& a : args) {
      // After a bare `--` the words are positionals, even if they look like options.
      if (a == "--") break;
      auto eq = a.find('=');
      if (!a.starts_with("--") || eq == std::string::npos) continue;
      // For `--json=true` the sign is at 6, so four characters from position 2 give json, and the
      // text from 7 on is the value for the message.
      std::string name = a.substr(2, eq - 2);
      // Only a name that is a flag wherever it occurs is refused here. One that takes a value in
      // some command goes on to the parser, which knows the command.
      if (flags.contains(name) && !valued.contains(name)) {
        report_error(err,
                     fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 a.substr(eq + 1), name),
                     &root);
        return {std::nullopt, 2};
      }
    }
  }
  // CLI11 takes a vector of arguments in reverse order and works from its end, so the words are
  // turned round first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Help and version also arrive as exceptions. Both types derive from ParseError, so their
    // handlers must stand before the general one, or a request for help would be reported as an
    // error with code 2.
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << help_of(parsed_chain(root).back());
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // The deepest command reached supplies the usage line, so an error inside `model pull` shows
    // the usage of pull and not that of the program.
    report_error(err, e.what(), parsed_chain(root).back());
    return {std::nullopt, 2};
  }
  auto chain = parsed_chain(root);
  const CLI::App* last = chain.back();

  // The help command: the help of the command that its words name, below the level it stands in.
  if (last->get_name() == "help" && chain.size() >= 2) {
    // The words are looked up from the level that help stands in: for `model help pull` that is
    // model with the word pull, for `help model pull` it is the root with both words.
    const CLI::App* level = chain[chain.size() - 2];
    std::vector<std::string> words;
    for (const auto* o : last->get_options())
      if (o->get_name() == "COMMAND") words = o->results();
    const CLI::App* target = find_path(*level, words);
    if (!target) {
      // Names the first word, even if a later one was the unknown one; with no words find_path
      // cannot fail.
      report_error(err,
                   fmt::format("unrecognized subcommand '{}'", words.empty() ? "" : words.front()),
                   level);
      return {std::nullopt, 2};
    }
    out << help_of(target);
    return {std::nullopt, 0};
  }

  // A group (or the root) without its command.
  if (is_group(last)) {
    // A bare group such as `model` gets its help screen. With an option but no command, such as
    // `model --data DIR`, the user was on the way to something, so the error is shown instead. The
    // root gets the error in either case, as a call without words was answered above. All of these
    // end with code 2.
    bool took_arguments = false;
    for (const auto* o : last->get_options())
      if (o->count() > 0) took_arguments = true;
    if (last == &root || took_arguments) {
      report_error(err, "a subcommand is required but one was not provided", last);
    } else {
      err << help_of(last);
    }
    return {std::nullopt, 2};
  }

  // --data is one global option: given once, at any level.
  std::optional<Path> data;
  // Counted over all levels: `--data a model --data b list` has one use at the root and one at
  // model, which makes 2 and is refused. CLI11 alone would accept it, since each option was used
  // once.
  std::size_t data_count = 0;
  for (const auto* o : builder.data_options)
    if (o->count() > 0) {
      data_count += o->count();
      // Overwritten by a later level, which does no harm, because more than one use is rejected
      // below.
      data = Path(o->results().front());
    }
  if (data_count > 1) {
    report_error(err, "the argument '--data <DATA>' cannot be used multiple times", last);
    return {std::nullopt, 2};
  }

  try {
    // The braces are evaluated from left to right, so data is moved first; if read_command then
    // throws, data is not needed any more.
    Cli cli{std::move(data), read_command(Level(&root))};
    return {std::move(cli), -1};
  } catch (const ReadError& e) {
    report_error(err, e.what(), &root);
    return {std::nullopt, 2};
  }
}

// Builds a fresh tree without parsing anything, so the result depends on the path alone. An empty
// path gives the program's help, an unknown one an empty text.
std::string help_text(const std::vector<std::string>& path) {
  CLI::App root;
  Builder builder(root);
  declare(builder, root);
  const CLI::App* at = find_path(root, path);
  return at ? help_of(at) : std::string();
}

// Lists the paths of all declared commands, each group before its own commands: first the empty
// path of the root, then info, report and so on, with relay followed by relay list. The help
// commands are left out, so help_text finds a screen for each path listed here.
std::vector<std::vector<std::string>> command_paths() {
  CLI::App root;
  Builder builder(root);
  declare(builder, root);
  std::vector<std::vector<std::string>> out;
  // A std::function, because the lambda calls itself by this name; it is captured by reference,
  // which holds as the calls end before the function returns.
  std::function<void(const CLI::App*, std::vector<std::string>)> walk =
      [&](const CLI::App* a, std::vector<std::string> path) {
        out.push_back(path);
        for (const auto* s : a->get_subcommands([](const CLI::App*) { return true; })) {
          if (s->get_name() == "help") continue;
          // Copied for each child, so that one command's name does not stay in the path of the
          // next.
          auto p = path;
          p.push_back(s->get_name());
          walk(s, p);
        }
      };
  walk(&root, {});
  return out;
}

}  // namespace tavrin::cli
