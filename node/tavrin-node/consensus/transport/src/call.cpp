// The messages of the peer protocol as tables of their kinds, and their frames.
#include "tavrin/consensus/transport/call.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/endian/conversion.hpp>

#include "tavrin/common/json_record.hpp"
#include "tavrin/consensus/raft/errors_json.hpp"
#include "tavrin/consensus/raft/wire.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

namespace asio = boost::asio;

using json::Reader;
using json::Writer;

namespace {

using C = json::Content;

// Calls, answers and outcomes are always objects with one key: no kind is given by name alone.
constexpr json::TaggedTexts objects_only(std::string_view expected) {
  auto t = json::TaggedTexts::described(expected);
  t.names = false;
  return t;
}

// ---- outcomes: {"Ok": ..} or {"Err": ..}

constexpr json::KindName kOutcomes[] = {{"Ok", C::Value}, {"Err", C::Value}};
constexpr auto kOutcomeTexts = objects_only("a call outcome");

// Reads {"Ok": ..} or {"Err": ..} into `out`; k is the matched row of kOutcomes, so 0 is Ok and 1
// is Err, and the order of that table must stay in step with this test. After a failure `out` may
// hold a half-read success value, so callers must go by the returned result.
template <class T, class E>
Result<void> read_outcome(Reader& r, std::expected<T, E>& out) {
  auto i = json::read_tagged(r, kOutcomeTexts, kOutcomes, [&](std::size_t k) -> Result<void> {
    if (k == 0) return read_json(r, out.emplace());
    // The error is read into a local first, so `out` turns into a failure only once the whole
    // error has been read.
    E e{};
    if (auto ok = read_json(r, e); !ok) return ok;
    out = std::unexpected(std::move(e));
    return {};
  });
  if (!i) return std::unexpected(i.error());
  return {};
}

template <class T, class E>
void write_outcome(Writer& w, const std::expected<T, E>& v) {
  if (v) return json::write_kind(w, "Ok", [&] { write_json(w, *v); });
  json::write_kind(w, "Err", [&] { write_json(w, v.error()); });
}

// An outcome whose success carries nothing and whose failure is a text.
Result<void> read_text_outcome(Reader& r, std::optional<std::string>& error) {
  auto i = json::read_tagged(r, kOutcomeTexts, kOutcomes, [&](std::size_t k) -> Result<void> {
    // The sense is turned round here: {"Ok":null} gives an empty optional, {"Err":"no leader"}
    // gives one holding "no leader". An Ok carrying something other than null is left to r.null()
    // to refuse.
    if (k == 0) {
      error.reset();
      return r.null();
    }
    return json::read_json(r, error.emplace());
  });
  if (!i) return std::unexpected(i.error());
  return {};
}

void write_text_outcome(Writer& w, const std::optional<std::string>& error) {
  if (error) return json::write_kind(w, "Err", [&] { w.string(*error); });
  json::write_kind(w, "Ok", [&] { w.null(); });
}

// ---- calls

// The call a Pass carries is never absent: null is refused like any other non-call.
Result<void> read_passed_call(Reader& r, std::shared_ptr<const Call>& call);
// Declared ahead because the tables form a ring: kPass names these two functions, kCalls contains
// kPass, and the bodies need kCalls.
void write_passed_call(Writer& w, const std::shared_ptr<const Call>& call);

constexpr auto kPass =
    json::record("struct Pass", json::field<&call::Pass::to>("to"),
                 json::field<&call::Pass::call, read_passed_call, write_passed_call>("call"));

using KC = json::KindsOf<decltype(Call::v)>;
// One row per alternative of Call::v, in the same order, which the assertion below holds at build
// time. A new kind of call needs both an alternative and a row here.
constexpr std::array kCalls{
    KC::value<&call::Append::request>("Append"),     KC::value<&call::Vote::request>("Vote"),
    KC::value<&call::Snapshot::request>("Snapshot"), KC::value<&call::Write::command>("Write"),
    KC::value<&call::RemoveNode::id>("RemoveNode"),  KC::fields<kPass>("Pass")};
static_assert(json::in_variant_order(kCalls));
constexpr auto kCallTexts = objects_only("enum Call");

// Reads the carried call with the same table as an outer one, so a Pass may itself carry a Pass.
// `call` is set only after the inner call was read whole.
Result<void> read_passed_call(Reader& r, std::shared_ptr<const Call>& call) {
  auto inner = std::make_shared<Call>();
  if (auto ok = json::read_kinds(r, kCallTexts, kCalls, inner->v); !ok) return ok;
  call = std::move(inner);
  return {};
}
// Dereferences without a test: whoever builds a Pass must have set its call.
void write_passed_call(Writer& w, const std::shared_ptr<const Call>& call) {
  json::write_kinds(w, kCalls, call->v);
}

// ---- answers

using KA = json::KindsOf<decltype(Answer::v)>;
constexpr std::array kAnswers{
    KA::value<&answer::Append::result, read_outcome<AppendEntriesResponse, RaftError>,
              write_outcome<AppendEntriesResponse, RaftError>>("Append"),
    KA::value<&answer::Vote::result, read_outcome<VoteResponse, RaftError>,
              write_outcome<VoteResponse, RaftError>>("Vote"),
    KA::value<&answer::Snapshot::result, read_outcome<InstallSnapshotResponse, SnapshotError>,
              write_outcome<InstallSnapshotResponse, SnapshotError>>("Snapshot"),
    KA::value<&answer::Write::error, read_text_outcome, write_text_outcome>("Write"),
    KA::value<&answer::RemoveNode::error, read_text_outcome, write_text_outcome>("RemoveNode"),
    KA::value<&answer::Refused::text>("Refused")};
static_assert(json::in_variant_order(kAnswers));
constexpr auto kAnswerTexts = objects_only("enum Answer");

}  // namespace

std::string call_json(const Call& c) {
  Writer w;
  json::write_kinds(w, kCalls, c.v);
  return w.take();
}

std::string answer_json(const Answer& a) {
  Writer w;
  json::write_kinds(w, kAnswers, a.v);
  return w.take();
}

Result<Call> parse_call(std::string_view text) {
  return json::read_document(text, [](Reader& r) -> Result<Call> {
    // A fresh Call already holds an empty Append, so a failed reading has to return the error,
    // never `c`.
    Call c;
    if (auto ok = json::read_kinds(r, kCallTexts, kCalls, c.v); !ok)
      return std::unexpected(ok.error());
    return c;
  });
}

Result<Answer> parse_answer(std::string_view text) {
  return json::read_document(text, [](Reader& r) -> Result<Answer> {
    Answer a;
    if (auto ok = json::read_kinds(r, kAnswerTexts, kAnswers, a.v); !ok)
      return std::unexpected(ok.error());
    return a;
  });
}

network::Task<Result<void>> write_raft_frame(network::Stream& stream, std::string_view text) {
  if (text.size() > kMaxFrameBytes)
    co_return fail(ErrorKind::TooLarge, "a Raft message of " + std::to_string(text.size()) +
                                            " bytes is over the limit of " +
                                            std::to_string(kMaxFrameBytes));
  std::uint8_t length[4];
  // The size check above makes the narrowing to 32 bits lossless. A text of 300 bytes is announced
  // as 2C 01 00 00.
  boost::endian::store_little_u32(length, static_cast<std::uint32_t>(text.size()));
  if (auto w = co_await stream.write(length); !w) co_return w;
  co_return co_await stream.write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool FrameBudget::take(std::uint64_t n) {
  // Compared by subtraction because held_ + n could wrap round, notably with a limit of
  // UINT64_MAX. held_ never passes limit_, so the difference cannot wrap as long as only taken
  // bytes are given back. With a limit of 32 and 20 held, 12 more fit and 13 do not.
  if (n > limit_ - held_) return false;
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}

bool FrameHold::grow(std::uint64_t n) {
  std::size_t taken = 0;
  for (; taken < budgets_.size(); ++taken)
    if (!budgets_[taken]->take(n)) break;
  // `taken` is the index of the budget that refused. Only those before it were charged, so only
  // those get their bytes back, and bytes_ stays as it was.
  if (taken < budgets_.size()) {
    for (std::size_t i = 0; i < taken; ++i) budgets_[i]->give(n);
    return false;
  }
  bytes_ += n;
  return true;
}

void FrameHold::release() {
  for (auto& b : budgets_) b->give(bytes_);
  // Zeroing the count makes a second release, such as the destructor's after an explicit one, give
  // back nothing.
  bytes_ = 0;
}

network::Task<Result<std::string>> read_raft_frame(network::Stream& stream,
                                                   std::chrono::milliseconds limit,
                                                   FrameHold* hold) {
  // At the deadline the stream is reset, which ends the read waiting on it. The watch outlives
  // this read when it ends first, so it reaches the stream only through `live`.
  struct Watch {
    bool live = true;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([watch, s = &stream](const boost::system::error_code& ec) {
    // Leaving the function destroys the timer, which cancels the wait and sets `ec`. A wait that
    // had already expired can still run afterwards without an error; `live` then keeps it from
    // touching a stream that may be gone.
    if (ec || !watch->live) return;
    // Set before the reset, so that the read it ends finds the flag and reports a timeout.
    watch->expired = true;
    s->reset(kResetFrameDropped);
  });
  struct Unwatch {
    Watch& w;
    ~Unwatch() { w.live = false; }
  } unwatch{*watch};
  // Every failure below leaves through here. After the deadline the stream has been reset already,
  // and the read's own error is replaced by the timeout.
  auto refused = [&](Error e) -> Result<std::string> {
    if (watch->expired)
      e = Error(ErrorKind::TimedOut,
                "a Raft message did not arrive within " + std::to_string(limit.count()) + " ms");
    else
      stream.reset(kResetFrameDropped);
    return std::unexpected(std::move(e));
  };

  std::uint8_t length[4];
  if (auto r = co_await stream.read_exact(length); !r) co_return refused(r.error());
  const std::uint64_t n = boost::endian::load_little_u32(length);
  if (n > kMaxFrameBytes)
    co_return refused(
        Error(ErrorKind::TooLarge, "a Raft message of " + std::to_string(n) + " bytes"));
  std::string text;
  std::size_t have = 0;
  // A frame of length 0 skips the loop and gives an empty text.
  while (have < n) {
    // True only when the room so far is full. For n = 10000 the text grows to 4096, 8192 and then
    // 10000, charging the hold 4096, 4096 and 1808.
    if (have == text.size()) {
      // Room for what may come next: double what has come, at least a page, at most the rest.
      const std::size_t want = std::min<std::size_t>(n, std::max<std::size_t>(2 * have, 4096));
      // Charged before the memory is taken. The bytes stay charged after this function returns, on
      // success or refusal, until the owner of the hold releases it.
      if (hold && !hold->grow(want - text.size()))
        co_return refused(
            Error(ErrorKind::Capacity, "too many bytes of Raft messages are on their way"));
      text.resize(want);
    }
    // Asks for no more than the free room, so `have` never passes n and bytes after the frame are
    // left unread.
    auto got = co_await stream.read_some(std::span<std::uint8_t>(
        reinterpret_cast<std::uint8_t*>(text.data()) + have, text.size() - have));
    if (!got) co_return refused(got.error());
    // Zero bytes means the stream's end; without this test the loop would spin without progress.
    if (*got == 0) co_return refused(Error(ErrorKind::Failed, "the stream ended early"));
    have += *got;
  }
  // Here the text is exactly n bytes long, since its size is never below `have` nor above n;
  // nothing needs trimming.
  co_return text;
}

}  // namespace tavrin::consensus::transport
