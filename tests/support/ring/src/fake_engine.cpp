/*
 * Steps arrive as tokens or as f32 hidden rows. carried_by brings either form down to the tokens,
 * and output_of turns those into hidden rows, or into logits when the window ends with the output
 * head. Because a row keeps its token, the rows of one window can be given to the next as they
 * are, and sample reads the favoured token back from the last window's logits. Nothing is
 * remembered about a request, so drop, cut and fork only leave a note. The state that calls share
 * is the list of notes and the sampler counter, both guarded by lock_.
 */
#include "tavrin/test_support/fake_engine.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tavrin::test_support {

namespace {

// Appends the values as raw bytes in the machine's own order. The write position is computed after
// the resize, since growing may move the storage.
void put_floats(Bytes& out, const std::vector<float>& values) {
  const auto at = out.size();
  out.resize(at + values.size() * sizeof(float));
  std::memcpy(out.data() + at, values.data(), values.size() * sizeof(float));
}

}  // namespace

// With a hidden size of 4, the tokens {7, 9} give 32 bytes: 7 as a float at byte 0, 9 at byte 16,
// zeros elsewhere. The hidden size must be at least 1, as the first value is always written. A
// float holds whole numbers exactly up to 16,777,216, which bounds the tokens that survive the
// trip through carried_by.
Bytes FakeEngine::hidden_rows(const std::vector<std::int32_t>& tokens) const {
  Bytes out;
  for (const auto t : tokens) {
    std::vector<float> row(hidden_size_, 0.0f);
    row[0] = static_cast<float>(t);
    put_floats(out, row);
  }
  return out;
}

std::vector<std::string> FakeEngine::calls() const {
  std::lock_guard hold(lock_);
  return calls_;
}

// Takes lock_ itself, and the mutex is not recursive, so a caller must not hold it already.
void FakeEngine::note(std::string call) const {
  std::lock_guard hold(lock_);
  calls_.push_back(std::move(call));
}

// With a vocabulary of 10 and carried {3, 9}, the head's window gives one row of ten floats with
// 1.0 at index 0, because 9 + 1 wraps round. With all_outputs it gives two rows, peaking at 4 and
// at 0. On a window without the head all_outputs changes nothing: there is a row for each token
// either way.
Result<Bytes> FakeEngine::output_of(const ring::WindowSpec& window,
                                    const std::vector<std::int32_t>& carried, bool all_outputs,
                                    DType output) const {
  if (output != DType::F32) return fail("the fake engine gives f32 rows only");
  // Refusing an empty step here keeps carried.size() - 1 below from wrapping round, and lets
  // batch_run take the last token without a check of its own.
  if (carried.empty()) return fail("a step of no tokens");
  if (!window.ends_with_output_head()) return hidden_rows(carried);
  Bytes out;
  const std::size_t first = all_outputs ? 0 : carried.size() - 1;
  for (std::size_t i = first; i < carried.size(); ++i) {
    std::vector<float> logits(vocab_size_, 0.0f);
    logits[static_cast<std::size_t>(next_token(carried[i]))] = 1.0f;
    put_floats(out, logits);
  }
  return out;
}

// The inverse of hidden_rows: it reads the first float of each row and ignores the rest. The size
// must match exactly, so two rows of hidden size 4 are 32 bytes, which keeps the reads below
// inside the buffer. No rows with no bytes pass here as an empty list, which output_of then
// refuses.
Result<std::vector<std::int32_t>> FakeEngine::carried_by(const ring::HiddenRows& rows) const {
  if (rows.dtype != DType::F32) return fail("the fake engine takes f32 rows only");
  // Widened before multiplying, so that the product is not computed in 32 bits.
  const std::size_t width = std::size_t{hidden_size_} * sizeof(float);
  if (rows.bytes.size() != width * rows.tokens) return fail("rows of the wrong size");
  std::vector<std::int32_t> tokens;
  for (std::uint32_t i = 0; i < rows.tokens; ++i) {
    float v = 0;
    std::memcpy(&v, rows.bytes.data() + i * width, sizeof v);
    tokens.push_back(static_cast<std::int32_t>(v));
  }
  return tokens;
}

Result<std::vector<std::int32_t>> FakeEngine::carried_by(const ring::StepInput& input) const {
  if (const auto* tokens = std::get_if<std::vector<std::int32_t>>(&input)) return *tokens;
  return carried_by(std::get<ring::HiddenRows>(input));
}

// Answers the steps in order and stops at the first failure, giving up the outputs made so far,
// while their notes stay. A step whose rows cannot be read is not noted, but one that output_of
// refuses is, since the note comes first. The unnamed flag is ignored: the window alone decides
// between rows and logits.
Task<Result<std::vector<ring::StepOutput>>> FakeEngine::batch_run(
    ring::WindowSpec window, bool, std::vector<ring::RunStep> steps) {
  std::vector<ring::StepOutput> outputs;
  for (const auto& s : steps) {
    auto carried = carried_by(s.input);
    if (!carried) co_return std::unexpected(carried.error());
    note(fmt::format("run {}@{}+{}", s.request, s.position, carried->size()));
    auto out = output_of(window, *carried, s.mode == ring::StepMode::all_outputs, s.output);
    if (!out) co_return std::unexpected(out.error());
    ring::StepOutput step{std::move(*out), std::nullopt};
    // The token comes straight from the counting rule and not from the logits, so a step with a
    // sampler gets one even on a window without the output head.
    if (s.sampler) step.token = next_token(carried->back());
    outputs.push_back(std::move(step));
  }
  co_return outputs;
}

// Works as batch_run does, but one output type holds for the whole batch, and the head's window
// gives only the last row's logits for each step.
Task<Result<std::vector<Bytes>>> FakeEngine::hidden_steps_run(ring::WindowSpec window, bool,
                                                              DType output,
                                                              std::vector<ring::HiddenStep> steps) {
  std::vector<Bytes> outputs;
  for (const auto& s : steps) {
    auto carried = carried_by(s.rows);
    if (!carried) co_return std::unexpected(carried.error());
    note(fmt::format("run {}@{}+{}", s.request, s.position, carried->size()));
    auto out = output_of(window, *carried, false, output);
    if (!out) co_return std::unexpected(out.error());
    outputs.push_back(std::move(*out));
  }
  co_return outputs;
}

// Leaves the note to wire_token_run, so that the call is listed once.
Task<Result<Bytes>> FakeEngine::token_run(ring::WindowSpec window, std::uint64_t request,
                                          std::int32_t position, std::vector<std::int32_t> tokens) {
  return wire_token_run(std::move(window), request, position, std::move(tokens), DType::F32);
}

Task<Result<Bytes>> FakeEngine::wire_token_run(ring::WindowSpec window, std::uint64_t request,
                                               std::int32_t position,
                                               std::vector<std::int32_t> tokens, DType wire) {
  note(fmt::format("run {}@{}+{}", request, position, tokens.size()));
  co_return output_of(window, tokens, false, ring::asked_output(wire));
}

Task<Result<Bytes>> FakeEngine::frame_run(ring::WindowSpec window, ring::FrameRun run) {
  auto carried = carried_by(run.rows);
  if (!carried) co_return std::unexpected(carried.error());
  note(fmt::format("run {}@{}+{}", run.request, run.position, carried->size()));
  // Asking for all rows counts only on the window with the output head. There the logits are f32
  // whatever run.output says; otherwise run.output is passed on and must itself be f32.
  const bool all = run.all_rows && window.ends_with_output_head();
  co_return output_of(window, *carried, all, all ? DType::F32 : run.output);
}

Task<Result<std::optional<std::string>>> FakeEngine::chat_template(
    std::uint32_t, std::vector<engine_host::ChatMessage>) {
  // An empty optional is a success that carries no template, distinct from an error.
  co_return std::optional<std::string>();
}

Task<Result<std::vector<std::int32_t>>> FakeEngine::tokenize(std::uint32_t, std::string text,
                                                             bool) {
  note(fmt::format("tokenize {}", text.size()));
  std::vector<std::int32_t> tokens;
  // Reading bytes as unsigned keeps those above 127 from becoming negative tokens. With a
  // vocabulary of 100, 'z' (122) becomes token 22.
  for (const unsigned char c : text) tokens.push_back(static_cast<std::int32_t>(c % vocab_size_));
  co_return tokens;
}

Task<Result<engine_host::TokenPiece>> FakeEngine::token_piece(std::uint32_t, std::int32_t token) {
  // Keeps the low eight bits, so tokens 65 and 321 both give the byte 65. Text comes back
  // unchanged from tokenize when the vocabulary has at least 256 tokens.
  co_return engine_host::TokenPiece{{static_cast<std::uint8_t>(token)}, false};
}

Task<Result<std::uint32_t>> FakeEngine::new_sampler(engine_host::SamplerSettings) {
  std::lock_guard hold(lock_);
  // Numbers start at 1 and are not used again after free_sampler. The settings are dropped, so
  // they have no effect on sample.
  co_return ++samplers_;
}

// Reads only the last row, so logits of several rows are accepted: three rows of 10 floats are 120
// bytes, and reading starts at byte 80. The row's width comes from the caller's vocab_size, not
// the fake's own. Among equal logits the lowest token wins, as max_element returns the first.
Task<Result<std::int32_t>> FakeEngine::sample(std::uint32_t, std::uint32_t vocab_size,
                                              Bytes logits) {
  const std::size_t row = std::size_t{vocab_size} * sizeof(float);
  if (vocab_size == 0 || logits.size() < row) co_return fail("no logits to sample");
  std::vector<float> last(vocab_size);
  std::memcpy(last.data(), logits.data() + logits.size() - row, row);
  co_return static_cast<std::int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
}

Task<Result<void>> FakeEngine::free_sampler(std::uint32_t sampler) {
  note(fmt::format("free sampler {}", sampler));
  co_return Result<void>{};
}

Task<Result<void>> FakeEngine::drop(std::uint32_t, std::uint64_t request) {
  note(fmt::format("drop {}", request));
  co_return Result<void>{};
}

Task<Result<void>> FakeEngine::cut(std::uint32_t, std::uint64_t request, std::int32_t position) {
  note(fmt::format("cut {}@{}", request, position));
  co_return Result<void>{};
}

Task<Result<void>> FakeEngine::fork(std::uint32_t, std::uint64_t source, std::uint64_t target,
                                    std::int32_t position) {
  note(fmt::format("fork {}->{}@{}", source, target, position));
  co_return Result<void>{};
}

// Leaves no note, so calls() does not show it.
Task<Result<bool>> FakeEngine::prefetch(std::uint32_t) { co_return false; }

}  // namespace tavrin::test_support
