// The start-up readers: relays, members' addresses, discovery, gossip topic and owners file.
#include "tavrin/service/root/readers.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/platform/local_time.hpp"
#include "tavrin/store/blake3.hpp"

namespace tavrin::service::root {
namespace fs = std::filesystem;

namespace {

// Turns start-up records into the forms the running service uses: a member set from member
// records, a gossip topic from the cluster's id, and an owners map from a JSON file in the data
// folder. The owners file is read with a limit of 16 MiB (16 << 20 is 16,777,216 bytes).
constexpr std::uint64_t kMaxOwnersFile = 16 << 20;

}  // namespace

std::shared_ptr<network::MemberSet> member_set_of_members(
    const std::vector<device::MemberRecord>& members) {
  std::vector<NodeId> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(NodeId{m.id});
  // `std::unique` drops only neighbouring duplicates, so the sort must come first: C, A, C becomes
  // A, C, C and then A, C.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::make_shared<network::MemberSet>(ids);
}

std::array<std::uint8_t, 32> gossip_topic_id(const ClusterId& cluster_id) {
  // The prefix goes in before the id. Members meet on one topic only if they hash the same bytes
  // in the same order.
  Bytes input(kGossipTopicPrefix.begin(), kGossipTopicPrefix.end());
  input.insert(input.end(), cluster_id.bytes.begin(), cluster_id.bytes.end());
  auto hash = store::blake3_hash(input);
  return hash.bytes;
}

std::map<std::string, std::string> load_owners(const fs::path& data_dir) {
  std::map<std::string, std::string> owners;
  auto text = read_text_file(data_dir / kOwnersFileName, kMaxOwnersFile);
  if (!text) return owners;
  // With exceptions off, bad JSON comes back as a discarded value, which gives an empty map like a
  // missing file does.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return owners;
  for (const auto& [k, v] : parsed.items())
    if (v.is_string()) owners.emplace(k, v.get<std::string>());
  return owners;
}

Bytes node_id_bytes(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

std::tm local_time(std::time_t now) { return platform::local_time(now); }

}  // namespace tavrin::service::root
