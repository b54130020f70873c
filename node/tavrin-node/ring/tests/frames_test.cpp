// Frame headers, limits, confirmations, request ids, counters, work accounting and signatures.
// getpid() straight from the system: request ids carry the process id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tavrin/protocol/f8.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/session.hpp"
#include "tavrin/ring/step_counters.hpp"
#include "tavrin/ring/work.hpp"
#include "tavrin/test_support/run.hpp"

using namespace tavrin::ring;

namespace {

// Sets only the wire type and the row width, which is what the header and row-encoding tests here
// read. Everything else in the context keeps its default, with no engine or windows set.
std::shared_ptr<RingContext> context_of(DType wire, std::uint32_t hidden) {
  auto c = std::make_shared<RingContext>();
  c->wire = wire;
  c->hidden_size = hidden;
  return c;
}

}  // namespace

TEST(RingFrames, HeadersOfTheRingsOwnFrames) {
  auto ctx = context_of(DType::F16, 64);
  // Five tokens at four bytes each give the 20 payload bytes, although the wire type is F16: token
  // ids are not packed in the wire's number format. The header still carries the ring's dtype and
  // width.
  auto t = token_frame_header(*ctx, 42, 3, 10, 5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flags, 0x18);
  EXPECT_EQ(t->dtype, DType::F16);
  EXPECT_EQ(t->hidden_dim, 64);
  EXPECT_EQ(t->payload_len, 20u);
  EXPECT_EQ(t->step, 3u);
  EXPECT_EQ(t->position, 10u);

  // The last argument alone decides the output-head flag. Two rows of 64 F16 values at two bytes
  // each make 256 bytes.
  auto h = hidden_frame_header(*ctx, 42, 0, 0, 2, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kToOutputHead);
  EXPECT_EQ(h->payload_len, 2u * 2 * 64);

  // An f8 row costs four bytes for its scale and one byte per value, so two rows of width 4 take 2
  // * (4 + 4).
  auto f8 = hidden_frame_header(*context_of(DType::F8E4M3, 4), 1, 0, 0, 2, false);
  ASSERT_TRUE(f8);
  EXPECT_EQ(f8->payload_len, 16u);  // two scales, eight codes

  // Rows and width travel in 16-bit header fields. Cut down silently, 65536 rows would become 0
  // and a width of 70000 would become 4464, so both must come back as errors.
  EXPECT_EQ(hidden_frame_header(*ctx, 1, 0, 0, 65536, false).error().message,
            "number too large to fit in target type");
  EXPECT_EQ(hidden_frame_header(*context_of(DType::F32, 70000), 1, 0, 0, 1, false).error().message,
            "number too large to fit in target type");
  // A frame without rows is refused too, so a header that was made describes at least one.
  EXPECT_FALSE(hidden_frame_header(*ctx, 1, 0, 0, 0, false));
}

TEST(RingFrames, KindBits) {
  struct Case {
    std::uint16_t flags;
    std::array<std::uint8_t, 2> bits;
  };
  // The first number is 1 for flag 0x08 unless 0x20, 0x100 or 0x200 is set beside it; 0x10 does
  // not change it. The second is 1 for 0x100 and 2 for 0x200, with or without 0x08.
  for (auto c : std::vector<Case>{{0x08, {1, 0}},
                                  {0x18, {1, 0}},
                                  {0x28, {0, 0}},
                                  {0x108, {0, 1}},
                                  {0x208, {0, 2}},
                                  {0x200, {0, 2}},
                                  {0x100, {0, 1}},
                                  {0x02, {0, 0}}}) {
    tavrin::protocol::HiddenFrameHeader h;
    h.flags = c.flags;
    EXPECT_EQ(frame_kind_bits(h), c.bits) << "flags " << c.flags;
  }
}

TEST(RingFrames, LimitsOfAReceivedFrame) {
  const auto limits = FrameLimits::of(64, 32);
  // Limits beyond what a 16-bit header field can hold are clamped to 65535 instead of wrapping to
  // a small number.
  EXPECT_EQ(FrameLimits::of(100000, 100000).hidden_width, 65535);
  EXPECT_EQ(FrameLimits::of(100000, 100000).max_tokens, 65535);
  struct Case {
    std::uint16_t flags;
    std::uint16_t tokens;
    std::uint16_t width;
    bool ok;
  };
  for (auto c : std::vector<Case>{
           {0, 32, 64, true},      // max_tokens rows pass
           {0, 33, 64, false},     // one more does not
           {0x28, 1, 16, true},    // a spot check's width
           {0, 1, 32, false},      // another width
           {0x18, 4, 999, true},   // token frames are not measured by width
           {0x100, 4, 999, true},  // markers neither
           {0x200, 1, 999, true},  // nor control frames
           {0x18, 33, 64, false},  // but every kind by its rows
       }) {
    auto h = tavrin::protocol::new_frame_header(DType::F32, c.flags, 1, 0, 0, c.tokens, c.width);
    ASSERT_TRUE(h);
    EXPECT_EQ(check_frame_limits(limits, *h).has_value(), c.ok)
        << c.flags << " " << c.tokens << " " << c.width;
  }
  // A payload beyond (widest * 4 + 4) * max_tokens is refused even when its rows pass.
  tavrin::protocol::HiddenFrameHeader big;
  // The header is filled by hand so that its payload length can disagree with its rows. A marker
  // with one row passes both the width and the row check, which leaves only the length, 8321
  // against a limit of 8320, to refuse it.
  big.flags = 0x100;
  big.token_count = 1;
  big.payload_len = (64 * 4 + 4) * 32 + 1;
  EXPECT_FALSE(check_frame_limits(limits, big));
}

TEST(RingFrames, CopyConfirmationAndRows) {
  CopyConfirmation c{0x0102030405060708ULL, 37};
  auto bytes = c.encode();
  // The id is written little-endian, so its lowest byte comes first, and the second field follows
  // right after its eight bytes.
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[8], 37);
  EXPECT_EQ(CopyConfirmation::decode(bytes), c);

  std::vector<float> values{1, -2, 3, 0.5f, 10, 20, -30, 40};
  tavrin::Bytes raw(values.size() * 4);
  std::memcpy(raw.data(), values.data(), raw.size());
  // On an F16 wire the bytes pass through unconverted, so 32 go in and 32 come out. On an f8 wire
  // they are read as f32 rows of the context's width and shrink to 16.
  EXPECT_EQ(encode_rows(*context_of(DType::F16, 4), raw), raw);
  auto f8 = encode_rows(*context_of(DType::F8E4M3, 4), raw);
  EXPECT_EQ(f8, tavrin::protocol::encode_f8_rows(values, 4));
  EXPECT_EQ(f8.size(), 16u);
}

TEST(RingFrames, RequestIdsCarryTheProcessAndASalt) {
  // The process fills the high half; the low half is the sum of the other two arguments plus one.
  EXPECT_EQ(request_id_of(7, 0, 0), (7ULL << 32) + 1);
  EXPECT_EQ(request_id_of(7, 0, 1), (7ULL << 32) + 2);
  // The low half never becomes 0, even where the counter wraps.
  EXPECT_EQ(request_id_of(7, 0xFFFFFFFEu, 0), (7ULL << 32) + 0xFFFFFFFFu);
  // Here the sum is 0xFFFFFFFF, and adding one would give 0, so the low half starts again at 1.
  EXPECT_EQ(request_id_of(7, 0xFFFFFFFEu, 1), (7ULL << 32) + 1);

  // The declarators are evaluated in order, so b is the id right after a as long as nothing else
  // draws one in between.
  const auto a = next_request_id(), b = next_request_id();
  EXPECT_EQ(a >> 32, static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(b, a + 1);
  EXPECT_LT(request_id_salt(), 1u << 31);
}

TEST(RingFrames, StepCounters) {
  // The counters are shared by the whole process and other tests may have moved them, so the
  // checks compare with values read beforehand and not with absolute numbers.
  auto& c = step_counters();
  const double before = c.tokens_per_call.load();
  const auto singles = c.single_calls.load();
  const auto tokens = c.computed_tokens.load();
  record_step_time(3, 3, Clock::now());
  // The average moves 1/64 of the way to the new sample: from 0, a call of 3 tokens would bring it
  // to 3/64, about 0.047.
  EXPECT_DOUBLE_EQ(c.tokens_per_call.load(), before + (3 - before) / 64);
  EXPECT_EQ(c.single_calls.load(), singles);
  // The second argument, the largest step, decides what counts as a single call, not the 8 tokens
  // in total.
  record_step_time(8, 1, Clock::now());  // eight one-token steps: one single call
  EXPECT_EQ(c.single_calls.load(), singles + 1);
  const double mid = c.tokens_per_call.load();
  record_step_time(100, 10, Clock::now());  // a largest step of 10 leaves the average alone
  EXPECT_DOUBLE_EQ(c.tokens_per_call.load(), mid);
  // The call left out of the average still counts its tokens: 3 + 8 + 100 = 111.
  EXPECT_EQ(c.computed_tokens.load(), tokens + 111);
  // 40 frames over 10 calls give 4.00, and 2,000,000 microseconds of 10 s are 20 %. All zeros give
  // no line.
  EXPECT_EQ(stats_line(10, 40, 2'000'000).value(),
            "stats: 40 frames in 10 engine calls (4.00 per call), busy 20 % of 10 s");
  EXPECT_FALSE(stats_line(0, 0, 0));
}

TEST(RingFrames, WorkAccounting) {
  WorkAccounting w;
  // Counts add up per request id, while the totals span requests 5 and 6. Finishing 5 hands out
  // its sum alone and leaves 6 open.
  w.add_work(5, WorkCounts{.layer_tokens = 10});
  w.add_work(5, WorkCounts{.tokens_sent = 2});
  w.add_work(6, WorkCounts{.checks = 1, .failed_checks = 1});
  EXPECT_EQ(w.totals(),
            (WorkCounts{.layer_tokens = 10, .tokens_sent = 2, .checks = 1, .failed_checks = 1}));
  EXPECT_EQ(w.finish_request_work(5), (WorkCounts{.layer_tokens = 10, .tokens_sent = 2}));
  EXPECT_FALSE(w.finish_request_work(5));  // a second close finds nothing and records nothing
  EXPECT_EQ(w.finished().size(), 1u);
  EXPECT_TRUE(w.open_counts(6));
}

TEST(RingFrames, SpotCheckSamplingAndSignatures) {
  int sampled = 0;
  // About one frame in 64 is sampled, so 6400 positions should give around 100. The choice is a
  // hash of the frame's numbers, not a random draw, so this count is the same on every run.
  for (std::uint32_t p = 0; p < 6400; ++p) sampled += frame_sampled(DType::F16, 99, 0, p);
  EXPECT_GT(sampled, 50);
  EXPECT_LT(sampled, 160);
  EXPECT_FALSE(frame_sampled(DType::I8, 99, 0, 0));
  // The step goes into the high half and is xored with the request and the position; the frame is
  // sampled when the low six bits of the mix are zero.
  EXPECT_EQ(frame_sampled(DType::F16, 1, 2, 3), (splitmix64((2ULL << 32) ^ 1 ^ 3) & 63) == 0);
  // Pins the mixing function, since a change in it would change which frames are sampled.
  EXPECT_EQ(splitmix64(0), 0xe220a8397b1dcdafULL);

  std::mt19937 rng(3);
  std::normal_distribution<float> n;
  std::vector<float> v(256);
  for (auto& x : v) x = n(rng);
  tavrin::Bytes f32(v.size() * 4);
  std::memcpy(f32.data(), v.data(), f32.size());
  auto own = result_signature(f32, DType::F32, 64);
  ASSERT_TRUE(own);
  // The same rows as f8 give a signature close enough; rows changed at random do not.
  auto as_f8 = result_signature(tavrin::protocol::encode_f8_rows(v, 64), DType::F8E4M3, 64);
  ASSERT_TRUE(as_f8);
  EXPECT_TRUE(signatures_match(*as_f8, *own));
  auto w = v;
  // The generator runs on, so these values differ from v but have the same spread: the mismatch
  // must come from the values, not from their scale.
  for (auto& x : w) x = n(rng);
  tavrin::Bytes other(w.size() * 4);
  std::memcpy(other.data(), w.data(), other.size());
  EXPECT_FALSE(signatures_match(*result_signature(other, DType::F32, 64), *own));
  EXPECT_FALSE(result_signature(f32, DType::I8, 64));
  // An f8 row of width 4 takes 8 bytes, so 15 bytes are not a whole number of rows.
  EXPECT_FALSE(result_signature(tavrin::Bytes(15), DType::F8E4M3, 4));
  // f16 rows: 1.0 is 0x3C00.
  tavrin::Bytes half{0x00, 0x3C};
  tavrin::Bytes one(4);
  const float f = 1.0f;
  std::memcpy(one.data(), &f, 4);
  EXPECT_EQ(result_signature(half, DType::F16, 1)->values,
            result_signature(one, DType::F32, 1)->values);
}

// An engine host's failure keeps the engine host's text; its kind comes from the status alone.
TEST(RingFrames, EngineFailuresKeepTheirTextAndGetAKind) {
  namespace eh = tavrin::engine_host;
  using tavrin::ErrorKind;
  struct Case {
    eh::EngineError error;
    ErrorKind kind;
    std::string text;
  };
  // Status 3 reads as OutOfMemory yet gets the kind Failed: only the capacity case here counts as
  // a full engine.
  const Case cases[] = {
      {eh::EngineError::capacity("the tokens do not fit"), ErrorKind::Capacity,
       "engine: Capacity: the tokens do not fit"},
      {eh::EngineError::engine(3, "no memory"), ErrorKind::Failed,
       "engine: OutOfMemory: no memory"},
      {eh::EngineError::process("broken pipe"), ErrorKind::Unavailable,
       "engine process: broken pipe"},
      {eh::EngineError::protocol("response too short"), ErrorKind::Corrupt,
       "engine protocol: response too short"},
      // A text that reads like a full engine does not make one.
      {eh::EngineError::protocol("engine: Capacity: x"), ErrorKind::Corrupt,
       "engine protocol: engine: Capacity: x"},
  };
  for (const auto& c : cases) {
    const auto e = engine_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.text);
  }
}

// The node's frame queue holds at most kFrameQueueBytes of payload, far fewer frames than its
// count allows when they are large; departures still fit.
TEST(RingFrames, FrameQueueHoldsAtMostItsBytes) {
  tavrin::test_support::run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = make_frame_queue(ex);
    constexpr std::size_t kFrame = std::size_t{1} << 20;
    auto big = [&] { return LinkEvent(ReceivedFrame{tavrin::Bytes(kFrame, 7), {}, 1, {}, 0, {}}); };
    // The count limit in the loop ends it even if the byte limit never refuses a frame.
    std::size_t queued = 0;
    while (queued < kFrameQueueCapacity && q.sender.try_send(big())) ++queued;
    EXPECT_EQ(queued, kFrameQueueBytes / kFrame);
    // A frame weighs exactly its payload, so the queue fills to the last byte. The departure sent
    // next gets in only because it adds no weight.
    EXPECT_EQ(q.receiver.weight(), kFrameQueueBytes);
    EXPECT_TRUE(q.sender.try_send(LinkEvent(Departure{1, {}, true})));
    // This takes out the oldest event, a frame, not the departure queued last. It frees room for
    // exactly one more frame, so the second send fails.
    EXPECT_TRUE(q.receiver.try_receive());
    EXPECT_TRUE(q.sender.try_send(big()));
    EXPECT_FALSE(q.sender.try_send(big()));
    co_return;
  });
}
