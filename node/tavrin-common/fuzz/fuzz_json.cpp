// The strict JSON reader from arbitrary text. The first byte picks how the text is read: as one
// generic value, as a walk that reads each scalar with the typed readers, or skipped whole. A value
// that is read must write out as JSON that the reader takes again as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavrin/common/json.hpp"

using namespace tavrin;

namespace {

// Walks one value with the typed readers, at most 127 containers deep.
Result<void> walk(json::Reader& r) {
  switch (r.kind()) {
    case json::Tok::BeginArray: {
      if (auto b = r.begin_array("an array"); !b) return b;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto w = walk(r); !w) return w;
      }
    }
    case json::Tok::BeginObject: {
      if (auto b = r.begin_object("an object"); !b) return b;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        (void)r.key_u64(**key);
        (void)r.key_i64(**key);
        if (auto w = walk(r); !w) return w;
      }
    }
    case json::Tok::String: {
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case json::Tok::Bool: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case json::Tok::Int:
    case json::Tok::UInt:
    case json::Tok::Float: {
      auto f = r.f64();
      if (!f) return std::unexpected(f.error());
      return {};
    }
    default: return r.null();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An exact-size heap copy, so that a read past the end is caught.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto v = json::read_document(text, [](json::Reader& r) { return r.any(); });
      if (!v) {
        (void)v.error().message;
        return 0;
      }
      const std::string again = v->dump();
      auto w = json::read_document(again, [](json::Reader& r) { return r.any(); });
      if (!w) std::abort();
      if (w->dump() != again) std::abort();
      break;
    }
    case 1: {
      auto v = json::read_document(text, [](json::Reader& r) { return walk(r); });
      (void)v;
      break;
    }
    default: {
      json::Reader r(text);
      (void)r.describe_peek();
      if (r.skip_value()) (void)r.finish();
      break;
    }
  }
  return 0;
}
