#pragma once
// Moving a model's bytes between members over "tavrin/blobs/1": the holder's side, which sends
// chunk ranges of blobs it holds whole with their proofs; and the fetching side, which asks for
// the chunks its store lacks and keeps each slice only after it proved to be the blob's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::fetch {

inline constexpr std::string_view kAlpnBlobs = "tavrin/blobs/1";

inline constexpr std::string_view kHeaderFromOther = "the model header from the other device";
inline constexpr std::string_view kFetchingFromOther = "fetching from the other device";
// The holder's refusals: neither names a file of the holder's computer.
inline constexpr std::string_view kNotAllHere = "this device does not hold all of the model";
inline constexpr std::string_view kStoreUnreadable =
    "this device could not read its copy of the model";
inline constexpr std::string_view kFetchStopped = "the fetch stopped without an answer";
// How long a member may send nothing before its fetch fails ("fetching from the other device:
// the other device sent nothing for 30 s"); what arrived before stays.
inline constexpr std::chrono::milliseconds kFetchStall{30000};
// How many fetched bytes are written before the store makes them durable and records them.
inline constexpr std::uint64_t kKeepEvery = 64u << 20;
// How many slices (of up to 1 MiB) one trip to the blocking pool checks and writes.
inline constexpr std::size_t kStoreBatch = 4;
// How many received slices may wait for the store while the next ones are read: with the batch
// on the pool and the one being read, a fetch holds at most 21 slices (about 21 MiB).
inline constexpr std::size_t kFetchQueue = 16;

// Answers every request stream of the connection from the store, until the connection ends. A
// request the store fails to read is told to `output`'s error stream.
network::Task<Result<void>> serve_blobs(std::shared_ptr<store::ModelStore> models,
                                        network::Connection connection, core::Output output);

// Called with the bytes received so far in one transfer.
using FetchProgress = std::function<void(std::uint64_t)>;

// Brings the chunks of the blob that the store lacks from the member. The blob's size is taken
// from the store's record, or learnt from the member with the proof of its last chunk. Fails with
// "fetching from the other device: ..." or "the fetch stopped without an answer"; every slice
// that proved to be the blob's before a failure stays. The slices are checked and written on the
// blocking pool, so the endpoint's thread only moves bytes.
network::Task<Result<void>> fetch_chunks(network::Connection& connection, store::ModelStore& models,
                                         const store::Hash& hash,
                                         const std::vector<store::ChunkRange>& chunks,
                                         const FetchProgress& progress,
                                         std::chrono::milliseconds stall = kFetchStall);

// The model's header and the window's bytes from one member: the header is read in growing
// prefixes (64 KiB at first, at most 256 MiB), the model is tagged before the window's bytes
// arrive (under `name`, else its present name, else the one its header gives) and its data file
// made sparse; then the window's missing chunks are fetched. Gives the model's entry.
// The arguments are taken by value: the task may start after the call's temporaries are gone.
network::Task<Result<store::WindowedModel>> fetch_window(
    network::Connection& connection, store::ModelStore& models, store::Hash hash,
    LayerWindow window, std::optional<std::string> name, FetchProgress progress,
    std::chrono::milliseconds stall = kFetchStall);

}  // namespace tavrin::service::fetch
