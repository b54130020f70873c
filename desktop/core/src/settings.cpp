// The built-in settings and the serving of the embedded start page.
#include "tavrin/desktop/core/settings.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/random.hpp"

#include "embedded_page.hpp"

namespace tavrin::desktop::core {

// Holds the app's fixed settings and serves the start page together with its content security
// policy. For a request, serve_embedded_page() fills the nonce and the agent's address into the
// page, hashes its inline scripts and adds both nonce and hashes to the policy. The page and the
// policy must carry the same nonce, or the browser refuses the page's styles.
const WindowEntry* AppSettings::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const AppSettings& app_settings() {
  // Built at the first call and shared afterwards; the language makes that first call safe between
  // threads.
  static const AppSettings settings;
  return settings;
}

// Gives the exact text between the tags, spaces and line breaks included, because a browser hashes
// those same bytes. An unclosed tag ends the search with what was found so far.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto open = html.find("<script", at);
    if (open == std::string_view::npos) return out;
    const auto head_end = html.find('>', open);
    if (head_end == std::string_view::npos) return out;
    const auto close = html.find("</script>", head_end);
    if (close == std::string_view::npos) return out;
    const std::string_view head = html.substr(open, head_end - open);
    // A script with a src attribute is loaded from elsewhere and has no text to hash.
    if (head.find(" src") == std::string_view::npos)
      out.emplace_back(html.substr(head_end + 1, close - head_end - 1));
    // 9 is the length of "</script>".
    at = close + 9;
  }
}

std::string script_hash_source(std::string_view script) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()),
                     script.size());
  // The quotes belong to the policy's syntax. 32 bytes make 44 base64 characters, so the result
  // has 53.
  return "'sha256-" + to_base64(digest) + "'";
}

// Extends directives that are already there and adds none: a policy without script-src gets no
// hashes.
std::string extended_policy(std::string_view policy, const std::vector<std::string>& hashes,
                            std::string_view nonce) {
  std::string out;
  std::size_t at = 0;
  while (at <= policy.size()) {
    auto end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::string part(policy.substr(at, end - at));
    const auto name_start = part.find_first_not_of(' ');
    const std::string name =
        name_start == std::string::npos ? std::string{} : part.substr(name_start);
    if (name.starts_with("script-src "))
      for (const auto& h : hashes) part += " " + h;
    if (name.starts_with("style-src ") && !nonce.empty())
      part += " 'nonce-" + std::string(nonce) + "'";
    out += part;
    // Leaving before the semicolon is added keeps the policy's own ending, with or without one.
    if (end == policy.size()) break;
    out += ';';
    at = end + 1;
  }
  return out;
}

namespace {

// Every `placeholder` in `body` replaced by `value`.
void fill_in(std::string& body, std::string_view placeholder, std::string_view value) {
  for (auto at = body.find(placeholder); at != std::string::npos;
       at = body.find(placeholder, at + value.size()))
    body.replace(at, placeholder.size(), value);
}

// `text` as it reads in HTML.
std::string html_text(std::string_view text) {
  std::string out;
  // Going character by character keeps the & of an inserted entity from being escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<ServedPage> serve_embedded_page(std::string_view path, std::string_view agent_api,
                                       std::string_view nonce) {
  if (path != "/index.html" && path != "index.html")
    return fail(ErrorKind::NotFound, "no such page: " + std::string(path));
  std::string body(kEmbeddedIndexHtml);
  fill_in(body, kNoncePlaceholder, nonce);
  fill_in(body, kAgentPlaceholder, html_text(agent_api));
  std::vector<std::string> hashes;
  // The hashes are made from the page before filling in, so no placeholder may stand inside an
  // inline script.
  for (const auto& script : inline_scripts(kEmbeddedIndexHtml))
    hashes.push_back(script_hash_source(script));
  return ServedPage{"text/html; charset=utf-8", std::move(body),
                    extended_policy(app_settings().security_policy, hashes, nonce)};
}

Result<ServedPage> serve_embedded_page(std::string_view path, std::string_view agent_api) {
  std::array<std::uint8_t, 16> random{};
  // Without random bytes no page is served, rather than one with a nonce that can be guessed.
  if (auto r = platform::fill_random(random); !r) return std::unexpected(r.error());
  return serve_embedded_page(path, agent_api, to_base64(random));
}

}  // namespace tavrin::desktop::core
