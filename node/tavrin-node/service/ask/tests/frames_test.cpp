// The ask protocol's frames over a real QUIC stream on loopback: the limit, and where a stream may
// end (between frames, a normal end; inside one, an error).
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tavrin/service/ask/frames.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/v1/ask.hpp"

using namespace tavrin;
using namespace tavrin::service::ask;

namespace {

const std::string kAlpn = "tavrin/ask/1";

// What one read gave: a frame (kind, payload size), the end, or an error text.
struct End {};
using Outcome = std::variant<AskFrame, End, std::string>;

// Sends `bytes` on a fresh stream and finishes it; the other side reads frames until the end or an
// error, and then `after` raw bytes (to see what the reader left in the stream).
struct Exchange {
  std::vector<Outcome> outcomes;
  Bytes rest;
};

Exchange exchange(const Bytes& bytes, std::size_t after = 0) {
  Exchange out;
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    test_support::LoopbackOptions reader_options;
    reader_options.alpns = {kAlpn};
    auto reader = test_support::bind_loopback(executor, reader_options);
    auto writer = test_support::bind_loopback(executor);
    CO_ASSERT_TRUE(reader && writer);
    auto dialled = co_await writer->connect(test_support::direct_address(*reader), kAlpn);
    CO_ASSERT_TRUE(dialled.has_value());
    auto sending = co_await dialled->open_stream();
    CO_ASSERT_TRUE(sending.has_value());
    // Something must travel for the peer to see the stream: the bytes, or the finish alone.
    if (!bytes.empty()) CO_ASSERT_TRUE(co_await sending->write(bytes));
    CO_ASSERT_TRUE(co_await sending->finish());
    auto accepted = co_await reader->accept();
    CO_ASSERT_TRUE(accepted.has_value());
    auto stream = co_await accepted->accept_stream();
    CO_ASSERT_TRUE(stream.has_value());
    for (;;) {
      auto frame = co_await read_ask_frame(*stream);
      if (!frame) {
        out.outcomes.emplace_back(frame.error().message);
        break;
      }
      if (!*frame) {
        out.outcomes.emplace_back(End{});
        break;
      }
      out.outcomes.emplace_back(std::move(**frame));
    }
    if (after > 0) {
      out.rest.resize(after);
      if (!co_await stream->read_exact(out.rest)) out.rest.clear();
    }
    dialled->close(0, "done");
    writer->close();
    reader->close();
  });
  return out;
}

Bytes header(std::uint8_t kind, std::uint32_t length) {
  return {kind, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool is_end(const Outcome& o) { return std::holds_alternative<End>(o); }
bool is_error(const Outcome& o) { return std::holds_alternative<std::string>(o); }

}  // namespace

TEST(AskFrames, WhereTheStreamEnds) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t frames;  // whole frames before the last outcome
    bool error;          // the last outcome: an error (else the normal end)
  } cases[] = {
      {"nothing", {}, 0, false},
      {"an empty frame", header(0, 0), 1, false},
      {"two frames", header(0, 2) + Bytes{'h', 'i'} + header(1, 1) + Bytes{'x'}, 2, false},
      {"only the kind byte", {0}, 0, true},
      {"inside the length", {0, 5, 0}, 0, true},
      {"inside the payload", header(0, 3) + Bytes{'a'}, 0, true},
      {"after a frame, inside the next", header(0, 1) + Bytes{'a', 1}, 1, true},
  };
  for (const auto& c : cases) {
    auto got = exchange(c.bytes);
    ASSERT_EQ(got.outcomes.size(), c.frames + 1) << c.name;
    for (std::size_t i = 0; i < c.frames; ++i)
      EXPECT_TRUE(std::holds_alternative<AskFrame>(got.outcomes[i])) << c.name;
    EXPECT_EQ(is_error(got.outcomes.back()), c.error) << c.name;
    EXPECT_EQ(is_end(got.outcomes.back()), !c.error) << c.name;
  }
  auto two = exchange(header(0, 2) + Bytes{'h', 'i'} + header(1, 1) + Bytes{'x'});
  const auto& first = std::get<AskFrame>(two.outcomes[0]);
  const auto& second = std::get<AskFrame>(two.outcomes[1]);
  EXPECT_EQ(first.kind, kFrameMessage);
  EXPECT_EQ(first.payload, (Bytes{'h', 'i'}));
  EXPECT_EQ(second.kind, kFrameError);
  EXPECT_EQ(second.payload, (Bytes{'x'}));
}

TEST(AskFrames, TheLimitIsOneMebibyteAndALongerLengthIsRefusedUnread) {
  Bytes largest(kAskFrameLimit, 0x5a);
  auto whole = exchange(header(0, kAskFrameLimit) + largest);
  ASSERT_EQ(whole.outcomes.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<AskFrame>(whole.outcomes[0]));
  EXPECT_EQ(std::get<AskFrame>(whole.outcomes[0]).payload, largest);
  EXPECT_TRUE(is_end(whole.outcomes[1]));

  // Past the limit: refused before any of the payload is read, so those bytes are still there.
  auto refused = exchange(header(0, kAskFrameLimit + 1) + Bytes{'a', 'b', 'c'}, 3);
  ASSERT_EQ(refused.outcomes.size(), 1u);
  ASSERT_TRUE(is_error(refused.outcomes[0]));
  EXPECT_EQ(std::get<std::string>(refused.outcomes[0]), kFrameTooLarge);
  EXPECT_EQ(refused.rest, (Bytes{'a', 'b', 'c'}));
}

TEST(AskFrames, WhatTheWriterWritesTheReaderReads) {
  Bytes read_back;
  std::vector<AskFrame> frames;
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    test_support::LoopbackOptions reader_options;
    reader_options.alpns = {kAlpn};
    auto reader = test_support::bind_loopback(executor, reader_options);
    auto writer = test_support::bind_loopback(executor);
    CO_ASSERT_TRUE(reader && writer);
    auto dialled = co_await writer->connect(test_support::direct_address(*reader), kAlpn);
    CO_ASSERT_TRUE(dialled.has_value());
    auto sending = co_await dialled->open_stream();
    CO_ASSERT_TRUE(sending.has_value());
    const Bytes text{'n', 'o'};
    CO_ASSERT_TRUE(co_await write_ask_frame(*sending, kFrameMessage, {}));
    CO_ASSERT_TRUE(co_await write_ask_frame(*sending, kFrameError, text));
    CO_ASSERT_TRUE(co_await sending->finish());
    auto accepted = co_await reader->accept();
    CO_ASSERT_TRUE(accepted.has_value());
    auto stream = co_await accepted->accept_stream();
    CO_ASSERT_TRUE(stream.has_value());
    while (auto frame = co_await read_ask_frame(*stream)) {
      if (!*frame) break;
      frames.push_back(std::move(**frame));
    }
    dialled->close(0, "done");
    writer->close();
    reader->close();
  });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, kFrameMessage);
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_EQ(frames[1].kind, kFrameError);
  EXPECT_EQ(frames[1].payload, (Bytes{'n', 'o'}));
}

namespace {

// The error of a failure frame keeps its kind; a head that sends text only, or a kind this side
// does not know, gives Failed with the text as sent.
TEST(AskFrames, AFailureFrameCarriesItsKind) {
  auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    const char* what;
    AskFrame frame;
    Error want;
  };
  const std::vector<Case> cases{
      {"written with a kind",
       {kFrameFailure, failure_payload(Error(ErrorKind::TimedOut, "the ring said nothing"))},
       Error(ErrorKind::TimedOut, "the ring said nothing")},
      {"a kind whose name has a blank",
       {kFrameFailure, failure_payload(Error(ErrorKind::NotFound, "no such model"))},
       Error(ErrorKind::NotFound, "no such model")},
      {"an empty text",
       {kFrameFailure, failure_payload(Error(ErrorKind::Capacity, ""))},
       Error(ErrorKind::Capacity, "")},
      {"an older head's text",
       {kFrameError, bytes("the model is still starting")},
       Error(ErrorKind::Failed, "the model is still starting")},
      {"a kind not known here",
       {kFrameFailure, bytes(std::string_view("\0sideways\0bent", 14))},
       Error(ErrorKind::Failed, "bent")},
      {"no end to the kind",
       {kFrameFailure, bytes(std::string_view("\0unavailable", 12))},
       Error(ErrorKind::Failed, "unavailable")},
      {"bad UTF-8", {kFrameError, bytes("a\xff")}, Error(ErrorKind::Failed, "a\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frame_failure(c.frame), c.want);
  }
  // An asker that knows only messages and texts cannot take the failure for a step of the answer.
  EXPECT_FALSE(v1::AskResponse::decode(failure_payload(Error(ErrorKind::Unavailable, "x"))));
}

}  // namespace
