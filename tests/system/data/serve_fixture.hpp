#pragma once
// One `serve` of a one-member cluster for the data routes' tests, called over loopback as the
// device's own page calls it, with the stand-in worker package as its worker; and the tiny PNG
// and WAV files the data folders are made of.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin::data_system {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using Answer = test_support::ApiAnswer;

// ---- tiny media files

inline std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A zlib stream of one stored deflate block, with its Adler-32.
inline std::string zlib_stored(const std::string& data) {
  std::string out = "\x78\x01";
  out += '\x01';  // the final block, stored
  const auto len = static_cast<std::uint16_t>(data.size());
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(~len & 0xFF);
  out += static_cast<char>((~len >> 8) & 0xFF);
  out += data;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

// A w x h RGB picture of one colour.
inline std::string tiny_png(unsigned w, unsigned h, unsigned char shade) {
  auto chunk = [](std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + data;
    out += body;
    put_be32(out, crc32(body));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, w);
  put_be32(header, h);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", header);
  std::string rows;
  for (unsigned y = 0; y < h; ++y) {
    rows += '\0';
    rows += std::string(w * 3, static_cast<char>(shade));
  }
  chunk(png, "IDAT", zlib_stored(rows));
  chunk(png, "IEND", "");
  return png;
}

// A short 8 kHz mono 16-bit sound.
inline std::string tiny_wav(unsigned samples, unsigned char level) {
  auto le32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto le16 = [](std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  std::string wav = "RIFF";
  le32(wav, 36 + samples * 2);
  wav += "WAVEfmt ";
  le32(wav, 16);
  le16(wav, 1);
  le16(wav, 1);
  le32(wav, 8000);
  le32(wav, 16000);
  le16(wav, 2);
  le16(wav, 16);
  wav += "data";
  le32(wav, samples * 2);
  for (unsigned i = 0; i < samples; ++i) le16(wav, static_cast<std::uint16_t>(level * (i % 7)));
  return wav;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the serve

class DataOnServe : public test_support::WorkerServeSuite<DataOnServe> {
 public:
  static constexpr const char* kClusterName = "Data test";

 protected:
  // The node ends at once, as when the computer loses power, and starts again.
  static void kill_and_restart_serve() { ASSERT_TRUE(node_->kill_and_restart()); }

  static fs::path tmp() { return node_->folder(); }
  static fs::path code() { return node_->package(); }
  static fs::path sets() { return node_->data() / "datasets"; }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  // `host` in place of this computer's address and the port, when given.
  static Answer call(http::verb method, const std::string& target, const std::string& body = {},
                     const std::string& origin = {}, const std::string& host = {}) {
    test_support::HttpHeaders headers;
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    if (!host.empty()) headers.emplace_back("Host", host);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return node_->call(std::string(http::to_string(method)), target, body, headers);
  }
  static Answer get(const std::string& target, const std::string& origin = {}) {
    return node_->get(target, origin);
  }
  static Answer post(const std::string& target, const std::string& body = {},
                     const std::string& origin = {}) {
    return node_->post(target, body, origin);
  }
  static Answer put(const std::string& target, const std::string& body) {
    return node_->json_call("PUT", target, body);
  }

  // The set's record once its read has ended.
  static Json when_read(const std::string& id) {
    Json meta;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto answer = get("/data/v1/sets/" + id);
      if (answer.status == 200) {
        meta = answer.json()["meta"];
        if (meta.value("state", "") != "reading") return meta;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the set " << id << " is still being read: " << meta.dump();
    return meta;
  }
};

}  // namespace tavrin::data_system
