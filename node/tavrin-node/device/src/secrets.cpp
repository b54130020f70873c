// The secrets' index, their keeping in the computer's keeper of secrets, and their routes.
#include "tavrin/device/secrets.hpp"

#include <mutex>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/lower_case.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/credentials.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
namespace http = api::http;
using api::Request;
using api::Response;

namespace {

constexpr std::string_view kKnown[] = {"claude", "huggingface"};
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kHuggingFacePrefix = "hf_";
constexpr std::uint64_t kIndexMost = 16'777'216;

bool known(std::string_view name) { return name == kKnown[0] || name == kKnown[1]; }

// Every change of the index is a read, a change and a write of the whole file; one at a time in
// this process, so that two changes never drop each other's.
std::mutex& index_lock() {
  static std::mutex m;
  return m;
}

bool token_bytes(std::string_view v) {
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

SecretsIndex load_index_unlocked(const fs::path& data_dir) {
  auto text = read_text_file(data_dir / "secrets.json", kIndexMost);
  if (!text) return SecretsIndex::object();
  auto value = json::read_document(*text, [](json::Reader& r) { return r.any(); });
  if (!value || !value->is_object()) return SecretsIndex::object();
  return SecretsIndex(*value);
}

void save_index_unlocked(const fs::path& data_dir, const SecretsIndex& index) {
  (void)write_file_atomic(data_dir / "secrets.json", index.dump(), kOwnerOnly);
}

nlohmann::json copy_or_null(const SecretsIndex& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  return it == entry.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::string credential_target(const fs::path& data_dir, std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : lower_case_text(lossy_utf8(data_dir.string()))) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  std::uint8_t big_endian[8];
  for (int i = 7; i >= 0; --i, h >>= 8) big_endian[i] = static_cast<std::uint8_t>(h);
  return "Tavrin/" + to_hex(big_endian) + "/" + std::string(name);
}

std::string secret_hint(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  const std::string_view value = text;
  std::size_t count = count_characters(value).first;
  std::size_t skip = count > 4 ? count - 4 : 0;
  return std::string(value.substr(first_characters(value, skip).size()));
}

bool secret_looks_valid(std::string_view name, std::string_view value) {
  if (name == "claude")
    return value.starts_with(kAnthropicPrefix) && value.size() >= 40 && value.size() <= 300 &&
           token_bytes(value);
  if (name == "huggingface")
    return value.starts_with(kHuggingFacePrefix) && value.size() >= 20 && value.size() <= 200 &&
           token_bytes(value);
  return false;
}

std::string secret_form_message(std::string_view name) {
  if (name == "claude")
    return "that does not look like an Anthropic key (" + std::string(kAnthropicPrefix) + "\u2026)";
  return "that does not look like a Hugging Face token (" + std::string(kHuggingFacePrefix) +
         "\u2026)";
}

SecretsIndex load_secrets_index(const fs::path& data_dir) {
  std::lock_guard lock(index_lock());
  return load_index_unlocked(data_dir);
}

void save_secrets_index(const fs::path& data_dir, const SecretsIndex& index) {
  std::lock_guard lock(index_lock());
  save_index_unlocked(data_dir, index);
}

Result<void> store_secret(const fs::path& data_dir, std::string_view name, std::string_view value) {
  if (auto w = platform::write_credential(credential_target(data_dir, name), value); !w) return w;
  std::lock_guard lock(index_lock());
  SecretsIndex index = load_index_unlocked(data_dir);
  index[std::string(name)] = {
      {"added", now_unix_ms()}, {"hint", secret_hint(value)}, {"used", nullptr}};
  save_index_unlocked(data_dir, index);
  return {};
}

void delete_secret(const fs::path& data_dir, std::string_view name) {
  platform::delete_credential(credential_target(data_dir, name));
  std::error_code ec;
  if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..")
    fs::remove(data_dir / "secrets" / std::string(name), ec);
  std::lock_guard lock(index_lock());
  SecretsIndex index = load_index_unlocked(data_dir);
  index.erase(std::string(name));
  save_index_unlocked(data_dir, index);
}

std::optional<std::string> read_secret(const fs::path& data_dir, std::string_view name) {
  if (name == "claude") {
    const fs::path legacy = data_dir / "helper" / "anthropic.key";
    if (auto text = read_text_file(legacy, platform::kCredentialMost);
        text && is_valid_utf8(*text)) {
      std::string_view key = trim_unicode(*text);
      if (!key.empty() && store_secret(data_dir, name, key)) {
        std::error_code ec;
        fs::remove(legacy, ec);
      }
    }
  }
  auto value = platform::read_credential(credential_target(data_dir, name));
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string trimmed(trim_unicode(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void record_secret_use(const fs::path& data_dir, std::string_view name, std::string_view what) {
  const std::int64_t now = now_unix_ms();
  std::lock_guard lock(index_lock());
  SecretsIndex index = load_index_unlocked(data_dir);
  if (auto it = index.find(std::string(name)); it != index.end() && it->is_object())
    (*it)["used"] = now;
  nlohmann::json uses = nlohmann::json::array();
  uses.push_back({{"at", now},
                  {"name", std::string(name)},
                  {"what", first_characters(lossy_utf8(what), 120)}});
  if (auto it = index.find("_uses"); it != index.end() && it->is_array())
    for (const auto& u : *it) {
      if (uses.size() >= kSecretUsesKept) break;
      uses.push_back(u);
    }
  index["_uses"] = std::move(uses);
  save_index_unlocked(data_dir, index);
}

nlohmann::json list_secrets(const fs::path& data_dir) {
  nlohmann::json out = nlohmann::json::array();
  std::vector<bool> set;
  for (auto name : kKnown) set.push_back(read_secret(data_dir, name).has_value());
  const SecretsIndex index = load_secrets_index(data_dir);
  for (std::size_t i = 0; i < std::size(kKnown); ++i) {
    const std::string name(kKnown[i]);
    const SecretsIndex entry = set[i] && index.contains(name) ? index[name] : SecretsIndex();
    out.push_back({{"added", copy_or_null(entry, "added")},
                   {"hint", copy_or_null(entry, "hint")},
                   {"name", name},
                   {"set", bool(set[i])},
                   {"used", copy_or_null(entry, "used")}});
  }
  return out;
}

api::Router secrets_routes(fs::path data_dir) {
  api::Router router;
  router.route(
      http::verb::get, "/secrets/v1",
      [data_dir](Request request) -> boost::asio::awaitable<Response> {
        if (!api::is_local_request(request)) co_return api::not_local();
        const SecretsIndex index = load_secrets_index(data_dir);
        auto uses = index.find("_uses");
        const auto store = platform::credential_store();
        nlohmann::json body = {
            {"secrets", list_secrets(data_dir)},
            {"store", store.name},
            {"system", store.system},
            {"uses", uses != index.end() && uses->is_array() ? *uses : nlohmann::json::array()}};
        co_return api::json_reply_no_store(200, nlohmann::ordered_json(body));
      });
  router.route(http::verb::post, "/secrets/v1/{name}",
               [data_dir](Request request) -> boost::asio::awaitable<Response> {
                 if (!api::is_local_request(request)) co_return api::not_local();
                 const std::string name = request.params["name"];
                 if (!known(name)) co_return api::error_body(404, std::string(kNoSuchSecret));
                 auto body = json::read_document(request.message.body(),
                                                 [](json::Reader& r) { return r.any(); });
                 std::string value;
                 if (body && body->is_object())
                   if (auto it = body->find("value"); it != body->end() && it->is_string())
                     value = std::string(trim_unicode(it->get_ref<const std::string&>()));
                 if (!secret_looks_valid(name, value))
                   co_return api::error_body(400, secret_form_message(name));
                 if (auto stored = store_secret(data_dir, name, value); !stored)
                   co_return api::error_body(500, stored.error().message);
                 nlohmann::ordered_json answer = {
                     {"hint", secret_hint(value)}, {"name", name}, {"set", true}};
                 co_return api::json_reply_no_store(200, answer);
               });
  router.route(http::verb::delete_, "/secrets/v1/{name}",
               [data_dir](Request request) -> boost::asio::awaitable<Response> {
                 if (!api::is_local_request(request)) co_return api::not_local();
                 const std::string name = request.params["name"];
                 if (!known(name)) co_return api::error_body(404, std::string(kNoSuchSecret));
                 delete_secret(data_dir, name);
                 nlohmann::ordered_json answer = {{"name", name}, {"set", false}};
                 co_return api::json_reply_no_store(200, answer);
               });
  return router;
}

}  // namespace tavrin::device
