/*
 * Carries a parsed command line from the parser to the code that runs it. The parser fills one
 * record and puts it into the variant; the entry then chooses the body by the record's type, so no
 * type may stand in the variant twice. An empty optional means the option was not given, and the
 * code that runs the command settles the default. The variant and the table of names must change
 * together: position 3 is the ring's record in one and "ring" in the other.
 */
#pragma once
// The typed records that the command line yields: the root `Cli`, one `CliCommand` variant per
// command, and one action record per group of commands.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/cli/values.hpp"

namespace tavrin::cli {

using Path = std::filesystem::path;

struct Info {
  bool json = false;
};
struct Report {
  // The entry compares this with "on" and "off" and treats other words as a request for the
  // status.
  std::string action;
  // Used by "on" alone; empty means the built-in address.
  std::optional<std::string> url;
};
struct Id {
  // Empty means node.key in the data directory.
  std::optional<Path> key;
};

// Held through a unique_ptr in the variant, which keeps the other commands' records small but
// makes the whole variant movable and not copyable.
struct RingArgs {
  Path model;
  std::vector<LayerWindow> layers;
  PeerAddress next;
  std::vector<std::string> relay;
  std::vector<NodeId> prev;
  std::optional<PeerAddress> next_replica;
  SocketAddress listen;
  bool mirror_only = false;
  std::optional<PeerAddress> replica;
  std::optional<std::string> prompt;
  std::uint32_t generate = 64;
  std::uint64_t parallel = 1;
  std::uint32_t arrive_over = 0;  // milliseconds
  std::uint32_t backend = 0;
  std::uint32_t max_tokens = 4096;
  std::uint32_t conversations = 1;
  // The entry raises 0 to 1 before the ring sees it.
  std::uint32_t chunk = 256;
  // The number that parse_kv_cache_type gives: 0 is f16.
  std::uint32_t kv = 0;
  std::uint32_t threads = 0;
  std::uint32_t draft = 4;
  std::optional<Path> draft_model;
  // The number that parse_wire_format gives, so the default 1 is f16.
  std::uint32_t wire = 1;
  // Key and engine are empty when not given; the entry fills both before the ring's body runs.
  std::optional<Path> key;
  std::optional<Path> engine;
};

struct Create {
  std::string name;
  std::vector<std::string> relay;
};

struct RelayAction {
  struct List {};
  struct Add {
    std::string url;
    std::optional<SocketAddress> api;
  };
  struct Remove {
    std::string url;
    std::optional<SocketAddress> api;
  };
  // A default-made record holds List, because a variant starts with its first alternative.
  std::variant<List, Add, Remove> action;
};

struct ServiceAction {
  struct Install {
    SocketAddress listen;
    SocketAddress api;
    std::optional<Path> panel;
    bool print = false;
  };
  struct Uninstall {
    bool print = false;
  };
  std::variant<Install, Uninstall> action;
};

struct Invite {
  SocketAddress listen;
  std::uint64_t minutes = 10;
  std::vector<std::string> relay;
};
struct Join {
  std::string ticket;
  std::optional<std::string> name;
};
struct Members {
  SocketAddress api;
};
struct Remove {
  std::string member;
  SocketAddress api;
};
struct Serve {
  SocketAddress listen;
  bool invite = false;
  SocketAddress api;
  std::optional<Path> panel;
  bool anchor = false;
};

struct ModelAction {
  struct Pull {
    std::string repo;
    std::optional<std::string> file;
    std::string quant;
    std::optional<Path> to;
    std::string source;
  };
  struct Catalog {};
  struct Add {
    Path path;
  };
  struct List {
    SocketAddress api;
  };
  struct Fetch {
    Hash32 hash{};
    // The model commands' reader does not compare the two numbers, so begin may not be below end
    // here.
    LayerWindow layers;
    std::optional<std::string> from;
    std::optional<SocketAddress> at;
    std::optional<std::string> name;
  };
  struct Export {
    std::string model;
    LayerWindow layers;
    Path out;
    bool compact = false;
  };
  std::variant<Pull, Catalog, Add, List, Fetch, Export> action;
};

struct RecoveryAction {
  struct Save {
    Path file;
  };
  struct Load {
    Path file;
  };
  std::variant<Save, Load> action;
};

struct Group {
  std::string name;
  // Windows such as "19:00-08:00", kept as text and not yet as HoursSpan.
  std::vector<std::string> hours;
  std::uint32_t cores = 0;
  std::vector<std::string> model;
  bool remove = false;
  SocketAddress api;
};

struct KeyAction {
  // Hides the outer Create inside this struct; the two are separate types.
  struct Create {
    std::string name;
    std::optional<std::string> owner;
    SocketAddress api;
  };
  struct Revoke {
    std::string id;
    SocketAddress api;
  };
  std::variant<Create, Revoke> action;
};

struct Batch {
  std::string name;
  std::uint32_t devices = 10;
  std::uint32_t hours = 72;
  std::string group;
  SocketAddress api;
};
struct Job {
  Path file;
  Path out;
  std::uint32_t max_tokens = 512;
  SocketAddress api;
};
struct Audit {
  bool usage = false;
  std::optional<Path> out;
  SocketAddress api;
};

struct TokensAction {
  struct Policy {
    bool earn = false;
    std::uint64_t daily = 0;
    std::vector<std::string> department;
    std::uint32_t reserve = 30;
    SocketAddress api;
  };
  struct Give {
    std::string member;
    std::uint64_t tokens = 0;
    SocketAddress api;
  };
  struct Ask {
    std::uint64_t tokens = 0;
    std::string reason;
    SocketAddress api;
  };
  struct Requests {
    SocketAddress api;
  };
  struct Later {
    std::string member;
    SocketAddress api;
  };
  std::variant<Policy, Give, Ask, Requests, Later> action;
};

struct Measure {
  SocketAddress api;
};
struct Person {
  std::string member;
  std::string role;
  std::string department;
  bool reserve = false;
  std::string group;
  SocketAddress api;
};

struct UpdateAction {
  struct Load {
    Path file;
    std::uint32_t at_once = 5;
  };
  struct Stop {};
  std::variant<Load, Stop> action;
};

using CliCommand =
    std::variant<Info, Report, Id, std::unique_ptr<RingArgs>, Create, RelayAction, ServiceAction,
                 Invite, Join, Members, Remove, Serve, ModelAction, RecoveryAction, Group,
                 KeyAction, Batch, Job, Audit, TokensAction, Measure, Person, UpdateAction>;

// The command names of the root, in the order of `CliCommand`.
inline constexpr const char* kCommandNames[] = {
    "info",  "report",  "id",     "ring",   "create",  "relay",    "service", "invite",
    "join",  "members", "remove", "serve",  "model",   "recovery", "group",   "key",
    "batch", "job",     "audit",  "tokens", "measure", "person",   "update"};

struct Cli {
  // Empty means the folder of the default node key.
  std::optional<Path> data;
  CliCommand command;
};

}  // namespace tavrin::cli
