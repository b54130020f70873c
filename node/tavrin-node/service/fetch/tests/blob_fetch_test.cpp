// Windows of a model fetched between members over the real QUIC endpoint on loopback: byte for
// byte what the holder exports, resumed from another member after the first went away, and
// refused from a member that sends bytes that are not the model's.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/endian/conversion.hpp>

#include <array>
#include <fstream>

#include "fetching.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/service/fetch/fetch_model.hpp"
#include "tavrin/store/blob_wire.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/file_size_limit.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using tavrin::service::fetch::test_fixture::Fetching;
using namespace tavrin::service::fetch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wire = store::wire;

namespace {

// The model has blocks 0 to 5. Windows are half open, and the tests run them to kLayers + 1 = 7:
// {0, 2}, {2, 4} and {4, 7} together export the whole file, byte for byte.
constexpr std::uint32_t kLayers = 6;

// A model of about 14 MiB whose metadata is larger than the first header probe.
Bytes model_bytes() {
  test_support::TestModelSpec shape;
  shape.layers = kLayers;
  // The first test asserts that the header ends past store::kFirstHeaderRead, so lowering this
  // count can fail it.
  shape.extra_kv_strings = 4000;
  shape.tensors.push_back({"token_embd.weight", {256, 1024}});
  // At four bytes an element, each ffn_up is 256 x 2048 x 4 = 2 MiB and the embedding and output 1
  // MiB each, so 1 + 6 x 2 + 1 gives the 14 MiB. The tests that break off in the middle of a
  // window need blocks of this weight, so that something is kept and something is still missing.
  for (std::uint32_t l = 0; l < kLayers; ++l) {
    shape.tensors.push_back({"blk." + std::to_string(l) + ".attn_norm.weight", {256}});
    shape.tensors.push_back({"blk." + std::to_string(l) + ".ffn_up.weight", {256, 2048}});
  }
  shape.tensors.push_back({"output_norm.weight", {256}});
  shape.tensors.push_back({"output.weight", {256, 1024}});
  return test_support::make_gguf(shape, 11);
}

// Serves the blob protocol from a store; `tamper` changes each slice's data before it goes out.
class Serve : public network::ProtocolHandler {
 public:
  explicit Serve(std::shared_ptr<store::ModelStore> models) : models_(std::move(models)) {}
  network::Task<Result<void>> accept(network::Connection connection) override {
    co_return co_await serve_blobs(models_, std::move(connection), service::core::Output{});
  }
  std::string debug() const override { return "Serve"; }

 private:
  // Shared with the Member, so the object outlives either holder, but ~Member closes the store
  // whoever still points to it.
  std::shared_ptr<store::ModelStore> models_;
};

// A member that proves the size honestly and then sends every slice with one byte flipped, or
// (stalling) sends nothing more while it keeps the connection open.
class Corrupt : public network::ProtocolHandler {
 public:
  Corrupt(std::shared_ptr<store::ModelStore> models, bool stall)
      : models_(std::move(models)), stall_(stall) {}
  // Answers one stream in the order the fetcher reads it: the size, the last chunk with its proof,
  // the slices asked for, then the done frame. The size and the last chunk are genuine in both
  // modes, so the fetch gets past the size check and fails only at what comes after.
  network::Task<Result<void>> accept(network::Connection connection) override {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return Result<void>{};
    std::array<std::uint8_t, wire::kRequestHead> head{};
    (void)co_await stream->read_exact(head);
    store::Hash hash;
    auto count = wire::decode_request_head(head, hash);
    // The head carries the blob's hash and the number of ranges; that number sizes the second
    // read, which takes exactly the ranges and nothing more.
    Bytes rb(*count * wire::kRangeBytes);
    (void)co_await stream->read_exact(rb);
    auto ranges = wire::decode_ranges(rb);
    const auto size = models_->store->blob(hash).value()->size;
    // Rounded up, so a short last chunk counts: a blob of two chunks and one byte has 3, and its
    // last chunk is {2, 3}.
    const std::uint64_t chunks = (size + store::kChunkSize - 1) / store::kChunkSize;
    const Bytes size_frame = wire::encode_size(size);
    (void)co_await stream->write(size_frame);
    const Bytes last = slice({chunks - 1, chunks}, hash, size, false);
    (void)co_await stream->write(last);
    if (stall_) {
      // Holding the connection open makes the fetch end by its own idle limit. Returning here
      // could end it as a lost connection, with another error than the test expects.
      co_await connection.wait_closed();
      co_return Result<void>{};
    }
    for (auto r : *ranges) {
      // One slice for each range, of at most 16 chunks and never past the blob's end: a range {0,
      // 40} is answered with {0, 16} and the rest is not sent. The test below that reads the first
      // 16 chunks of the data file relies on this length.
      const std::uint64_t end = std::min(std::min(r.end, chunks), r.begin + 16);
      const Bytes bad = slice({r.begin, end}, hash, size, true);
      (void)co_await stream->write(bad);
    }
    const Bytes done = wire::encode_done();
    (void)co_await stream->write(done);
    (void)co_await stream->finish();
    // The written frames may still be on their way, so the connection is kept until the fetcher
    // closes it.
    co_await connection.wait_closed();
    co_return Result<void>{};
  }
  std::string debug() const override { return "Corrupt"; }

 private:
  // Reads the true bytes of the chunks and pairs them with their true proof. The end is cut to the
  // blob's size because the last chunk may be short. With `flip` the length and the proof stay
  // right, so only checking the data against the hash can tell.
  Bytes slice(store::ChunkRange c, const store::Hash& hash, std::uint64_t size, bool flip) {
    auto data = store::read_model_bytes(
                    *models_, hash,
                    {c.begin * store::kChunkSize, std::min(c.end * store::kChunkSize, size)})
                    .value();
    // XOR with a value that is not zero changes the byte whatever it was, so the slice is sure to
    // be wrong.
    if (flip) data[data.size() / 2] ^= 0x40;
    return wire::encode_slice(c.begin, models_->store->proof(hash, c).value(), data);
  }
  std::shared_ptr<store::ModelStore> models_;
  bool stall_;
};

// One device of a test. `folder` is declared first so that it is destroyed last, after the store
// that lives in it. `endpoint` and `router` stay null until start() fills them.
struct Member {
  test_support::TempFolder folder;
  network::NodeKey key = network::NodeKey::generate();
  std::shared_ptr<store::ModelStore> models;
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<network::Router> router;

  // Throws when the store does not open. The destructor does not run for an object whose
  // constructor threw, so it never meets null `models`.
  Member() {
    auto m = store::open_model_store_in(folder / "models");
    if (!m) throw std::runtime_error(m.error().message);
    models = std::make_shared<store::ModelStore>(std::move(*m));
  }
  // The body runs before the fields are destroyed, while the router object still exists. The tests
  // therefore shut the routers down at their end, before the members go out of scope.
  ~Member() { store::close_model_store(*models); }
  NodeId id() const { return key.id(); }
};

// Puts the member on loopback with `handler` answering the blob protocol. Call it before anything
// that copies or uses `m.endpoint`, such as fetching_member(). The store may still be empty: the
// handlers look into it when a connection comes, so a model can be imported later.
void start(Member& m, boost::asio::any_io_executor ex,
           const std::shared_ptr<network::AddressBook>& book,
           const std::shared_ptr<network::MemberSet>& members,
           std::shared_ptr<network::ProtocolHandler> handler) {
  auto serving = test_support::serve_to_members(ex, m.key, book, members, std::string(kAlpnBlobs),
                                                std::move(handler));
  m.endpoint = std::move(serving.endpoint);
  m.router = std::move(serving.router);
}

// Two members on one executor: `a` answering with `serve_a`, `b` serving its own store.
void start_two(boost::asio::any_io_executor ex, Member& a, Member& b,
               std::shared_ptr<network::ProtocolHandler> serve_a) {
  // Both members share one address book and one member set that names them both.
  auto book = std::make_shared<network::AddressBook>();
  auto members = std::make_shared<network::MemberSet>(std::vector<NodeId>{a.id(), b.id()});
  start(a, ex, book, members, std::move(serve_a));
  start(b, ex, book, members, std::make_shared<Serve>(b.models));
}

// Writes the bytes to the member's folder and imports them into its store. Importing the same
// bytes on two members gives the same hash, which lets the model returned for one be exported from
// the other.
store::WindowedModel import(Member& m, const Bytes& bytes) {
  const fs::path file = m.folder / "model.gguf";
  EXPECT_TRUE(write_file_atomic(file, bytes));
  auto model = store::import_model_file(*m.models, file, nullptr);
  if (!model) throw std::runtime_error(model.error().message);
  return *model;
}

// Exports the windows to a file and returns its content, so that two stores can be compared by
// what they would hand out. Throws when the store cannot export them.
Bytes exported(Member& m, const store::WindowedModel& model,
               const std::vector<LayerWindow>& windows) {
  const fs::path out = m.folder / "export.gguf";
  std::error_code ec;
  // Every call uses the same path, so the earlier export and its ranges file go first; otherwise a
  // comparison could pass on bytes left from another call. The error code form keeps the first
  // call, where neither exists, from throwing.
  fs::remove(out, ec);
  fs::remove(store::with_extension(out, "ranges"), ec);
  auto r = store::export_window_ranges(*m.models, model, windows, out);
  if (!r) throw std::runtime_error(r.error().message);
  std::ifstream in(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Telemetry of this moment that claims the whole model: `layers` equal to `layer_count`. Nothing
// checks the claim against a store, and the tests use that to announce a member that lacks the
// model.
v1::Telemetry holding(const store::Hash& hash) {
  v1::Telemetry t;
  t.unix_ms = now_unix_ms();
  v1::HeldModel held;
  held.hash = Bytes(hash.bytes.begin(), hash.bytes.end());
  held.layers = kLayers;
  held.layer_count = kLayers;
  t.held.push_back(held);
  return t;
}

// The fetching member: its own store and endpoint, nothing running.
std::unique_ptr<Fetching> fetching_member(boost::asio::any_io_executor ex, Member& m,
                                          std::shared_ptr<network::AddressBook> book) {
  // Copies the endpoint pointer as it is now, so start() must have run for `m`.
  return std::make_unique<Fetching>(ex, m.key.id(), m.models, m.endpoint, std::move(book));
}

}  // namespace

// Each step builds on what the one before left in b's store: two windows from a, a third cut off
// halfway, a refusal by c, and the rest from c. Moving a step changes the byte counts that the
// later ones compare.
TEST(BlobFetch, WindowsArriveWholeAndAFetchCutOffResumesFromAnotherMember) {
  test_support::run_async(
      []() -> network::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        const std::string alpn(kAlpnBlobs);
        const std::optional<std::string> no_name;
        Member a, b, c;
        auto book = std::make_shared<network::AddressBook>();
        auto members =
            std::make_shared<network::MemberSet>(std::vector<NodeId>{a.id(), b.id(), c.id()});
        start(a, ex, book, members, std::make_shared<Serve>(a.models));
        start(b, ex, book, members, std::make_shared<Serve>(b.models));
        start(c, ex, book, members, std::make_shared<Serve>(c.models));
        const Bytes bytes = model_bytes();
        const auto model = import(a, bytes);
        CO_ASSERT_TRUE(model.layout.header.end > store::kFirstHeaderRead);
        auto fetcher = fetching_member(ex, b, book);
        v1::PlacementPlan plan;
        // The plan names no source, so the holder can be found through the telemetry alone.
        plan.model.emplace().name = "tiny";
        plan.model->blake3 = Bytes(model.hash.bytes.begin(), model.hash.bytes.end());
        const std::vector<LayerWindow> two{{0, 2}, {2, 4}};

        // No member is known to hold it yet: nothing is dialled.
        const FetchRetry once{{}};
        auto none =
            co_await fetch_model_from_member(fetcher->parts(), plan.model->blake3, two, plan, once);
        CO_ASSERT_TRUE(!none);
        EXPECT_EQ(none.error().message, kNoHolder);

        fetcher->status->telemetry.with([&](auto& t) { t[a.id()] = holding(model.hash); });
        // Takes in everything the process writes to stderr until it is read back. The comparison
        // below is exact, so any other line printed in this stretch fails the test.
        testing::internal::CaptureStderr();
        auto got =
            co_await fetch_model_from_member(fetcher->parts(), plan.model->blake3, two, plan);
        const std::string said = testing::internal::GetCapturedStderr();
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(
            said,
            fmt::format(
                "tavrin: fetching layers 0:2 from {0}\ntavrin: fetching layers 2:4 from {0}\n",
                a.id().short_text()));
        // The plan calls the model "tiny"; the name that comes back is not taken from there.
        EXPECT_EQ(got->name, "Test-Model");
        // The progress that the status shows is empty again once the fetch ends; the same is
        // checked after a refusal below.
        EXPECT_FALSE(fetcher->fetching->copy());
        EXPECT_EQ(exported(b, *got, two), exported(a, model, two));
        // Only the header and the two windows travelled.
        EXPECT_GT(store::window_missing_bytes(*b.models, *got, {4, kLayers + 1}).value(), 0u);
        // Held already: no line, no transfer.
        testing::internal::CaptureStderr();
        auto again =
            co_await fetch_model_from_member(fetcher->parts(), plan.model->blake3, two, plan);
        CO_ASSERT_TRUE(again);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // The holder goes away in the middle of the last window.
        const LayerWindow rest{4, kLayers + 1};
        const std::uint64_t whole = store::window_missing_bytes(*b.models, *got, rest).value();
        // From here the test dials and calls fetch_window itself, without the choice of a source,
        // so that it decides which connection breaks and when.
        const network::NodeAddr a_addr = test_support::direct_address(*a.endpoint);
        auto to_a = co_await b.endpoint->connect(a_addr, alpn);
        CO_ASSERT_TRUE(to_a);
        // After the size's proof, at the first slice of the window.
        const FetchProgress close_a = [&](std::uint64_t received) {
          // Progress is reported again after the close, so the endpoint is closed just once. Up to
          // two chunks may belong to the size's proof; closing within them could leave nothing of
          // the window stored.
          if (received > 2 * store::kChunkSize && !a.endpoint->is_closed()) a.endpoint->close();
        };
        auto cut = co_await fetch_window(*to_a, *b.models, model.hash, rest, no_name, close_a);
        CO_ASSERT_TRUE(!cut);
        // The close can be noticed at different points of the transfer, so either error is
        // accepted.
        EXPECT_TRUE(cut.error().message == kFetchStopped ||
                    cut.error().message.starts_with(kFetchingFromOther))
            << cut.error().message;
        const std::uint64_t left = store::window_missing_bytes(*b.models, *got, rest).value();
        EXPECT_LT(left, whole);  // what arrived before the cut stays
        EXPECT_GT(left, 0u);

        // The third member does not hold the model yet, and says so.
        fetcher->status->telemetry.with([&](auto& t) {
          // With a erased, c is the only member announced as a holder, and its claim is still
          // false: it imports the model only after this.
          t.erase(a.id());
          t[c.id()] = holding(model.hash);
        });
        const std::vector<LayerWindow> last_window{rest};
        auto refused = co_await fetch_model_from_member(fetcher->parts(), plan.model->blake3,
                                                        last_window, plan, once);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().message, fmt::format("{}: {}", kFetchingFromOther, kNotAllHere));
        EXPECT_FALSE(fetcher->fetching->copy());

        // Once it has imported the model, the fetch resumes there and asks only for what is
        // missing.
        (void)import(c, bytes);
        std::uint64_t most = 0;
        const network::NodeAddr c_addr = test_support::direct_address(*c.endpoint);
        auto to_c = co_await b.endpoint->connect(c_addr, alpn);
        CO_ASSERT_TRUE(to_c);
        const FetchProgress note = [&](std::uint64_t n) { most = n; };
        auto resumed = co_await fetch_window(*to_c, *b.models, model.hash, rest, no_name, note);
        CO_ASSERT_TRUE(resumed);
        // `most` is the last count reported. A fetch that began the window again would report
        // about `whole`, which breaks this limit as soon as more than two chunks were kept from a.
        EXPECT_LE(most, left + store::kChunkSize * 2);  // the missing part and the size's proof
        const std::vector<LayerWindow> all{{0, 2}, {2, 4}, rest};
        EXPECT_EQ(exported(b, *resumed, all), exported(c, model, all));
        EXPECT_EQ(exported(b, *resumed, all), bytes);
        to_c->close(0, "done");
        co_await a.router->shutdown();
        co_await b.router->shutdown();
        co_await c.router->shutdown();
      },
      120s);
}

// The best source by its link fails (it lacks the model though its telemetry said otherwise, or
// it sends bytes that are not the model's): the fetch goes on to the next holder and the
// windows arrive whole.
TEST(BlobFetch, AFailedSourceIsLeftForTheNextMemberThatHoldsTheModel) {
  struct Case {
    std::string what;
    bool corrupt;
    std::string_view said;
  };
  // The cases differ in how the preferred member fails and in the reason that must be printed.
  for (const auto& c :
       std::vector<Case>{{"lacks the model", false, kNotAllHere},
                         {"sends wrong bytes", true, "the bytes do not match the blob's hash"}}) {
    SCOPED_TRACE(c.what);
    // The coroutine reaches `c` through the lambda object, which lives only until this statement
    // ends, so it has to finish inside run_async.
    test_support::run_async(
        [&c]() -> network::Task<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          Member a, b, bad;
          auto book = std::make_shared<network::AddressBook>();
          auto members =
              std::make_shared<network::MemberSet>(std::vector<NodeId>{a.id(), b.id(), bad.id()});
          const Bytes bytes = model_bytes();
          const auto model = import(a, bytes);
          // Corrupt reads true data and proofs from its own store before it spoils them, so it
          // needs the model; in the other case the store stays empty.
          if (c.corrupt) (void)import(bad, bytes);
          start(a, ex, book, members, std::make_shared<Serve>(a.models));
          start(b, ex, book, members, std::make_shared<Serve>(b.models));
          std::shared_ptr<network::ProtocolHandler> bad_side;
          if (c.corrupt)
            bad_side = std::make_shared<Corrupt>(bad.models, false);
          else
            bad_side = std::make_shared<Serve>(bad.models);
          start(bad, ex, book, members, std::move(bad_side));
          auto fetcher = fetching_member(ex, b, book);
          fetcher->status->telemetry.with([&](auto& t) {
            t[a.id()] = holding(model.hash);
            t[bad.id()] = holding(model.hash);
          });
          // 500 against 5 puts the failing member first. The other way round a would deliver at
          // once and the fallback would not be tried.
          fetcher->status->links.with([&](auto& links) {
            links[bad.id()].sample.bandwidth_mbps = 500;
            links[a.id()].sample.bandwidth_mbps = 5;
          });
          v1::PlacementPlan plan;
          plan.model.emplace().name = "tiny";
          plan.model->blake3 = Bytes(model.hash.bytes.begin(), model.hash.bytes.end());
          const std::vector<LayerWindow> all{{0, kLayers + 1}};
          testing::internal::CaptureStderr();
          auto got = co_await fetch_model_from_member(fetcher->parts(), plan.model->blake3, all,
                                                      plan, FetchRetry{{}});
          // Read before the checks, so that a failed assertion does not leave the capture running
          // into the next case.
          const std::string said = testing::internal::GetCapturedStderr();
          if (!got) ADD_FAILURE() << got.error().message;
          CO_ASSERT_TRUE(got);
          EXPECT_EQ(exported(b, *got, all), bytes);
          // Searched for and not compared whole, so other lines may stand beside it. With 6 layers
          // the text reads "the layers 0:7 did not come from", then the failing member's short id
          // and the reason.
          EXPECT_NE(said.find(fmt::format("tavrin: the layers 0:{} did not come from {}: {}: {}",
                                          kLayers + 1, bad.id().short_text(), kFetchingFromOther,
                                          c.said)),
                    std::string::npos)
              << said;
          EXPECT_NE(said.find(fmt::format("tavrin: fetching layers 0:{} from {}", kLayers + 1,
                                          a.id().short_text())),
                    std::string::npos)
              << said;
          co_await a.router->shutdown();
          co_await b.router->shutdown();
          co_await bad.router->shutdown();
        },
        120s);
  }
}

TEST(BlobFetch, AMemberThatSendsWrongBytesOrStallsIsRefusedAndNothingOfThemIsKept) {
  struct Case {
    bool stall;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{false, "the bytes do not match the blob's hash"},
                                         {true, "the other device sent nothing for 1 s"}}) {
    SCOPED_TRACE(c.error);
    test_support::run_async([&c]() -> network::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      const std::string alpn(kAlpnBlobs);
      const std::optional<std::string> no_name;
      Member a, b;
      start_two(ex, a, b, std::make_shared<Corrupt>(a.models, c.stall));
      const auto model = import(a, model_bytes());
      const network::NodeAddr a_addr = test_support::direct_address(*a.endpoint);
      auto conn = co_await b.endpoint->connect(a_addr, alpn);
      CO_ASSERT_TRUE(conn);
      const LayerWindow first{0, 2};
      const FetchProgress quiet;
      // The idle limit of 1 s is what the stalling case runs into and what its error text names.
      auto r = co_await fetch_window(*conn, *b.models, model.hash, first, no_name, quiet, 1s);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message, fmt::format("{}: {}", kFetchingFromOther, c.error));
      // Only the proven last chunk is held; the data file has nothing where the bad slice would go.
      const auto info = b.models->store->blob(model.hash).value();
      CO_ASSERT_TRUE(info);
      // Index of the last chunk: a blob of exactly two chunks gives 1, one byte more gives 2.
      const std::uint64_t last = (info->size - 1) / store::kChunkSize;
      // Both cases keep this chunk, since Corrupt sends it with its true proof before it stalls or
      // spoils anything.
      EXPECT_EQ(info->held, (std::vector<store::ChunkRange>{{last, last + 1}}));
      std::ifstream in(b.models->store->data_path(model.hash), std::ios::binary);
      // Starts as zeros and must still be zeros after the read. A slice written at the start would
      // show, because a GGUF file begins with its magic.
      Bytes head(16 * store::kChunkSize);
      in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
      EXPECT_EQ(head, Bytes(head.size(), 0));
      conn->close(0, "done");
      co_await a.router->shutdown();
      co_await b.router->shutdown();
    });
  }
}

// The disk fills in the middle of a window: the fetch ends with the store's reason, the slices
// written before stay held, and the next fetch brings only the rest.
TEST(BlobFetch, AFullDiskKeepsWhatWasWrittenAndTheNextFetchResumes) {
  test_support::run_async([]() -> network::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::string alpn(kAlpnBlobs);
    const std::optional<std::string> no_name;
    Member a, b;
    start_two(ex, a, b, std::make_shared<Serve>(a.models));
    const Bytes bytes = model_bytes();
    const auto model = import(a, bytes);
    auto conn = co_await b.endpoint->connect(test_support::direct_address(*a.endpoint), alpn);
    CO_ASSERT_TRUE(conn);
    const FetchProgress quiet;
    // Fetched before the disk is limited: a first fetch also stores the blob's last chunk, which
    // lies near 14 MiB and so beyond the limit set below. It also yields the model that the
    // missing bytes are counted with.
    auto first = co_await fetch_window(*conn, *b.models, model.hash, {0, 1}, no_name, quiet);
    CO_ASSERT_TRUE(first);
    const LayerWindow rest{1, kLayers + 1};
    const std::uint64_t whole = store::window_missing_bytes(*b.models, *first, rest).value();
    // Declared outside the block so that the result outlives the limit; the placeholder error is
    // overwritten by the fetch.
    Result<store::WindowedModel> full = fail("not run");
    {
      // Room for about half of the model.
      test_support::FileSizeLimit disk(bytes.size() / 2);
      full = co_await fetch_window(*conn, *b.models, model.hash, rest, no_name, quiet);
    }
    CO_ASSERT_TRUE(!full);
    // The store's own failure, told as this device's and not the other's.
    EXPECT_TRUE(full.error().message.starts_with(
        fmt::format("the store: {}: ", b.models->store->data_path(model.hash).string())))
        << full.error().message;
    EXPECT_EQ(full.error().kind, ErrorKind::Io);
    const std::uint64_t left = store::window_missing_bytes(*b.models, *first, rest).value();
    EXPECT_LT(left, whole);
    EXPECT_GT(left, 0u);
    std::uint64_t most = 0;
    const FetchProgress note = [&](std::uint64_t n) { most = n; };
    // The same connection serves again: a failure of the local store does not cost the link to the
    // other member.
    auto resumed = co_await fetch_window(*conn, *b.models, model.hash, rest, no_name, note);
    CO_ASSERT_TRUE(resumed);
    EXPECT_LE(most, left + store::kChunkSize * 2);  // the missing part and the size's proof
    EXPECT_EQ(exported(b, *resumed, {{0, kLayers + 1}}), bytes);
    conn->close(0, "done");
    co_await a.router->shutdown();
    co_await b.router->shutdown();
  });
}

TEST(FetchSources, FreshWholeCopiesThenThePlansSourceByBandwidth) {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  // Null store, endpoint and address book will do, because choosing the sources here needs just
  // the telemetry, the links and the plan.
  Fetching fetcher(io.get_executor(), network::NodeKey::generate().id(), nullptr, nullptr, nullptr);
  auto* s = &fetcher;
  const Bytes hash(32, 9);
  store::Hash h;
  std::copy(hash.begin(), hash.end(), h.bytes.begin());
  auto ids = [] {
    std::array<NodeId, 5> out;
    for (auto& id : out) id = network::NodeKey::generate().id();
    return out;
  }();
  const auto& [fresh, slow, stale, partial, source] = ids;
  s->status->telemetry.with([&](auto& t) {
    t[fresh] = holding(h);
    t[slow] = holding(h);
    t[stale] = holding(h);
    t[stale].unix_ms -= kFreshTelemetryMs + 1000;
    t[partial] = holding(h);
    // 5 of 6 layers, so this member does not count as a holder of the whole model.
    t[partial].held[0].layers = kLayers - 1;
    t[s->self] = holding(h);  // never itself
  });
  s->status->links.with([&](auto& links) {
    links[slow].sample.bandwidth_mbps = 5;
    links[fresh].sample.bandwidth_mbps = 50;
    links[source].sample.bandwidth_mbps = 500;
  });
  v1::PlacementPlan plan;
  plan.source = v1::NodeId{Bytes(source.bytes.begin(), source.bytes.end())};
  // `source` has no telemetry and is listed on the plan's word; its 500 puts it before 50 and 5.
  // The stale, the partial and the own entry are left out.
  EXPECT_EQ(fetch_sources(s->parts(), plan, hash), (std::vector<NodeId>{source, fresh, slow}));
  plan.source =
      v1::NodeId{Bytes(partial.bytes.begin(), partial.bytes.end())};  // holds a part only: left out
  EXPECT_EQ(fetch_sources(s->parts(), plan, hash), (std::vector<NodeId>{fresh, slow}));
  // Its fresh telemetry names no held model (its list is not counted yet): asked after the holders.
  s->status->telemetry.with([&](auto& t) { t[partial].held.clear(); });
  EXPECT_EQ(fetch_sources(s->parts(), plan, hash), (std::vector<NodeId>{fresh, slow, partial}));
  plan.source = v1::NodeId{Bytes(31, 1)};  // not a key: left out
  EXPECT_EQ(fetch_sources(s->parts(), plan, hash), (std::vector<NodeId>{fresh, slow}));
  // Another hash matches no telemetry, and the plan's source is still the 31 bytes set above, so
  // neither offers a member.
  EXPECT_TRUE(fetch_sources(s->parts(), plan, Bytes(32, 8)).empty());
}
