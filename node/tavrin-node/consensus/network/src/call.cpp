/*
 * Turns Raft calls and their answers into JSON text and back, and moves such text over a stream as
 * length-prefixed frames. Each call or answer is an object with a single key that names its kind,
 * and the position of that name in a table equals the index of the variant alternative. The
 * writers pick the key by that index; the readers get the index from read_tagged and switch on it,
 * so both directions hang on the same order. Payloads go through the wire and JSON helpers.
 * Framing knows nothing of the content: it carries any text up to kMaxFrameBytes.
 */
#include <tavrin/raft/call.hpp>

#include <span>

#include <tavrin/common/json_io.hpp>
#include <tavrin/raft/errors_json.hpp>
#include <tavrin/raft/wire.hpp>

namespace tavrin::raft {

using json::Reader;
using json::Writer;

namespace {

// The order must match the alternatives of the variant in Call and the case numbers in read_call.
// A name moved here alone would label a call as another kind.
constexpr std::string_view kCalls[] = {"Append", "Vote", "Snapshot", "Write", "RemoveNode", "Pass"};
// Same rule for Answer and read_answer. The last entry differs from the calls: position 5 is
// Refused, which carries a plain text.
constexpr std::string_view kAnswers[] = {"Append", "Vote", "Snapshot", "Write", "RemoveNode", "Refused"};
// Position 0 must stay "Ok": both outcome readers take 0 for success and the other position for an
// error.
constexpr std::string_view kOutcomes[] = {"Ok", "Err"};

// An object with exactly one key out of `names`; `read_content(i)` reads its value.
template <class F>
Result<std::size_t> read_tagged(Reader& r, std::string_view what, std::span<const std::string_view> names,
                                F&& read_content) {
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.invalid_type(what));
  if (auto b = r.begin_object(what); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // No key at all means the object was empty, which names no kind.
  if (!*key) return std::unexpected(r.error_at_last("invalid value: an empty map, expected " + std::string(what)));
  std::size_t i = 0;
  while (i < names.size() && names[i] != **key) ++i;
  // An unknown name is refused before its value is read.
  if (i == names.size()) return std::unexpected(r.error_at_last(json::unknown_variant(**key, names)));
  if (auto c = read_content(i); !c) return std::unexpected(c.error());
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  // A second key is an error even if its name is known, since the object could then mean two
  // things. By now the first value has already been read into the caller's output.
  if (*end)
    return std::unexpected(r.error_at_last("invalid length: a map of more than one key, expected " + std::string(what)));
  return i;
}

template <class T>
void raw(Writer& w, const T& v) {
  std::string s;
  wire::write(s, v);
  w.raw_value(s);
}

template <class T, class E, class WriteOk, class WriteErr>
void write_outcome(Writer& w, const std::expected<T, E>& v, WriteOk&& ok, WriteErr&& err) {
  w.begin_object();
  if (v) {
    w.key("Ok");
    ok(*v);
  } else {
    w.key("Err");
    err(v.error());
  }
  w.end_object();
}

// Here an empty optional means success: it gives {"Ok":null}, while the error text "busy" gives
// {"Err":"busy"}.
void write_text_outcome(Writer& w, const std::optional<std::string>& error) {
  w.begin_object();
  if (error) {
    w.key("Err");
    w.string(*error);
  } else {
    w.key("Ok");
    w.null();
  }
  w.end_object();
}

void write_call(Writer& w, const Call& c) {
  w.begin_object();
  // Relies on the variant holding a value; the index picks the name from kCalls.
  w.key(kCalls[c.v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, call::Append> || std::is_same_v<T, call::Vote> ||
                      std::is_same_v<T, call::Snapshot>) {
          raw(w, x.request);
        } else if constexpr (std::is_same_v<T, call::Write>) {
          consensus::write_command(w, x.command);
        } else if constexpr (std::is_same_v<T, call::RemoveNode>) {
          w.string(x.id);
        } else {
          // What remains is Pass, which wraps another call:
          // {"Pass":{"to":"b","call":{"Vote":...}}}. The function calls itself for the inner one,
          // so `x.call` must not be null.
          w.begin_object();
          w.key("to");
          w.string(x.to);
          w.key("call");
          write_call(w, *x.call);
          w.end_object();
        }
      },
      c.v);
  w.end_object();
}

void write_answer(Writer& w, const Answer& a) {
  w.begin_object();
  w.key(kAnswers[a.v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, answer::Append> || std::is_same_v<T, answer::Vote>) {
          // Append and Vote carry a RaftError, written by write_json, while the SnapshotError
          // below goes through the wire encoding like the success values.
          write_outcome(w, x.result, [&](const auto& ok) { raw(w, ok); }, [&](const RaftError& e) { write_json(w, e); });
        } else if constexpr (std::is_same_v<T, answer::Snapshot>) {
          write_outcome(w, x.result, [&](const auto& ok) { raw(w, ok); }, [&](const SnapshotError& e) { raw(w, e); });
        } else if constexpr (std::is_same_v<T, answer::Write> || std::is_same_v<T, answer::RemoveNode>) {
          write_text_outcome(w, x.error);
        } else {
          w.string(x.text);
        }
      },
      a.v);
  w.end_object();
}

template <class T, class E>
Result<void> read_outcome(Reader& r, std::expected<T, E>& out) {
  auto i = read_tagged(r, "a call outcome", kOutcomes, [&](std::size_t k) -> Result<void> {
    if (k == 0) {
      // The value is read into a local and moved to `out` only when it is complete, so T and E
      // must be default constructible. If a surplus key follows, the call still fails after `out`
      // was set; `out` counts only when the result is good.
      T v{};
      if (auto ok = read_json(r, v); !ok) return ok;
      out = std::move(v);
      return {};
    }
    E e{};
    if (auto ok = read_json(r, e); !ok) return ok;
    out = std::unexpected(std::move(e));
    return {};
  });
  if (!i) return std::unexpected(i.error());
  return {};
}

Result<void> read_text_outcome(Reader& r, std::optional<std::string>& error) {
  auto i = read_tagged(r, "a call outcome", kOutcomes, [&](std::size_t k) -> Result<void> {
    if (k == 0) {
      // Success is the absence of an error, so an older text is cleared, and the value after "Ok"
      // has to be null.
      error.reset();
      return r.null();
    }
    std::string text;
    if (auto ok = json::read_json(r, text); !ok) return ok;
    error = std::move(text);
    return {};
  });
  if (!i) return std::unexpected(i.error());
  return {};
}

Result<void> read_call(Reader& r, Call& out) {
  // `k` is a position in kCalls, so the cases must follow that table. Each one fills a local first
  // and sets `out.v` after its content was read.
  auto i = read_tagged(r, "enum Call", kCalls, [&](std::size_t k) -> Result<void> {
    switch (k) {
      case 0: {
        call::Append a;
        if (auto ok = read_json(r, a.request); !ok) return ok;
        out.v = std::move(a);
        return {};
      }
      case 1: {
        call::Vote v;
        if (auto ok = read_json(r, v.request); !ok) return ok;
        out.v = std::move(v);
        return {};
      }
      case 2: {
        call::Snapshot s;
        if (auto ok = read_json(r, s.request); !ok) return ok;
        out.v = std::move(s);
        return {};
      }
      case 3: {
        auto c = consensus::read_command(r);
        if (!c) return std::unexpected(c.error());
        out.v = call::Write{std::move(*c)};
        return {};
      }
      case 4: {
        call::RemoveNode n;
        if (auto ok = json::read_json(r, n.id); !ok) return ok;
        out.v = std::move(n);
        return {};
      }
      // Only position 5, Pass, can get here, because read_tagged refuses names outside the table.
      default: {
        call::Pass p;
        // `f` is the position in the field list: 0 is "to" and 1 is "call".
        auto ok = json::read_record(r, "struct Pass", {{"to"}, {"call"}}, [&](std::size_t f) -> Result<void> {
          if (f == 0) return json::read_json(r, p.to);
          // The inner call is read by the same function into a new object and attached only once
          // it has parsed, so a failed read leaves no half-filled call in `p`.
          auto inner = std::make_shared<Call>();
          if (auto c = read_call(r, *inner); !c) return c;
          p.call = std::move(inner);
          return {};
        });
        if (!ok) return ok;
        out.v = std::move(p);
        return {};
      }
    }
  });
  if (!i) return std::unexpected(i.error());
  return {};
}

Result<void> read_answer(Reader& r, Answer& out) {
  // Mirrors read_call with kAnswers. The first three kinds hold a typed outcome, the next two only
  // success or an error text, and Refused a bare string.
  auto i = read_tagged(r, "enum Answer", kAnswers, [&](std::size_t k) -> Result<void> {
    switch (k) {
      case 0: {
        answer::Append a;
        if (auto ok = read_outcome(r, a.result); !ok) return ok;
        out.v = std::move(a);
        return {};
      }
      case 1: {
        answer::Vote v;
        if (auto ok = read_outcome(r, v.result); !ok) return ok;
        out.v = std::move(v);
        return {};
      }
      case 2: {
        answer::Snapshot s;
        if (auto ok = read_outcome(r, s.result); !ok) return ok;
        out.v = std::move(s);
        return {};
      }
      case 3: {
        answer::Write w;
        if (auto ok = read_text_outcome(r, w.error); !ok) return ok;
        out.v = std::move(w);
        return {};
      }
      case 4: {
        answer::RemoveNode n;
        if (auto ok = read_text_outcome(r, n.error); !ok) return ok;
        out.v = std::move(n);
        return {};
      }
      default: {
        answer::Refused f;
        if (auto ok = json::read_json(r, f.text); !ok) return ok;
        out.v = std::move(f);
        return {};
      }
    }
  });
  if (!i) return std::unexpected(i.error());
  return {};
}

}  // namespace

std::string call_json(const Call& c) {
  Writer w;
  write_call(w, c);
  return w.take();
}

std::string answer_json(const Answer& a) {
  Writer w;
  write_answer(w, a);
  return w.take();
}

Result<Call> parse_call(std::string_view text) {
  // The lambda turns the output-parameter style of read_call into a returned value, so a caller
  // gets either a whole call or an error, not a partly filled one.
  return json::read_document(text, [](Reader& r) -> Result<Call> {
    Call c;
    if (auto ok = read_call(r, c); !ok) return std::unexpected(ok.error());
    return c;
  });
}

Result<Answer> parse_answer(std::string_view text) {
  return json::read_document(text, [](Reader& r) -> Result<Answer> {
    Answer a;
    if (auto ok = read_answer(r, a); !ok) return std::unexpected(ok.error());
    return a;
  });
}

// The coroutine keeps only a reference to the stream and a view of the text, so the caller must
// keep both alive until the task ends. The size is checked first, so a message over the limit
// sends nothing.
net::Task<Result<void>> write_raft_frame(net::Stream& stream, std::string_view text) {
  if (text.size() > kMaxFrameBytes)
    co_return fail("a Raft message of " + std::to_string(text.size()) + " bytes is over the limit of " +
                   std::to_string(kMaxFrameBytes));
  std::uint8_t length[4];
  auto n = static_cast<std::uint32_t>(text.size());
  // The length goes out lowest byte first, whatever the machine's own byte order: 300 becomes 44,
  // 1, 0, 0.
  for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (auto w = co_await stream.write(length); !w) co_return w;
  co_return co_await stream.write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

net::Task<Result<std::string>> read_raft_frame(net::Stream& stream) {
  std::uint8_t length[4];
  if (auto r = co_await stream.read_exact(length); !r) co_return std::unexpected(r.error());
  std::uint64_t n = 0;
  // Each byte is widened before the shift, as a plain byte would be promoted to int and the top
  // one could reach its sign bit. The bytes 44, 1, 0, 0 give 44 + 256 = 300.
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint64_t>(length[i]) << (8 * i);
  // The limit is applied before the string is allocated, so the length prefix alone cannot ask for
  // more memory than kMaxFrameBytes.
  if (n > kMaxFrameBytes) co_return fail("a Raft message of " + std::to_string(n) + " bytes");
  std::string text(n, '\0');
  // A length of zero is a valid frame and gives an empty string without another read.
  if (n > 0) {
    if (auto r = co_await stream.read_exact(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        !r)
      co_return std::unexpected(r.error());
  }
  co_return text;
}

}  // namespace tavrin::raft
