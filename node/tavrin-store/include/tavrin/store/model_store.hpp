#pragma once
// The node's layer over the blob store: models are blobs named by the tags "model/" + name.
// Only one process holds a device's store at a time. Every operation blocks; the service runs
// them on its pool of blocking threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/store/blob_store.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::store {

inline constexpr std::string_view kModelTagPrefix = "model/";
inline constexpr std::string_view kIndexName = "blobs.db";
inline constexpr std::uint64_t kFirstHeaderRead = 65536;
inline constexpr std::uint64_t kCopyBuffer = 8u << 20;
inline constexpr std::string_view kStoreHeld =
    "the service holds the model store: stop tavrin-node serve first";

struct ModelStore {
  std::unique_ptr<BlobStore> store;
  std::filesystem::path folder;
  // Tagging is a list, a look-up, a set and deletes; one at a time keeps a name from being given
  // twice.
  std::unique_ptr<std::mutex> tag_lock = std::make_unique<std::mutex>();
};

struct ModelTag {
  std::string name;
  Hash hash;
};

// Opens the store whose models folder is given (the models folder's move, if any, is done by the
// caller first). A store that another process holds is refused with kStoreHeld, of kind
// Unavailable.
[[nodiscard]] Result<ModelStore> open_model_store_in(const std::filesystem::path& folder);
void close_model_store(ModelStore& store);

[[nodiscard]] Result<std::vector<ModelTag>> list_model_tags(const ModelStore& store);
// Names the blob: its present name when none is wanted, else the wanted one (or that name with a
// suffix of the hash when another blob holds it); afterwards the blob carries exactly that tag.
[[nodiscard]] Result<std::string> tag_model(ModelStore& store, const Hash& hash,
                                            const std::optional<std::string>& wanted,
                                            const std::string& default_name);
// The model by name or by its hash in 64 lower-case hexadecimal digits, with its header.
[[nodiscard]] Result<WindowedModel> read_model_header(const ModelStore& store,
                                                      std::string_view query);
[[nodiscard]] Result<Bytes> read_model_bytes(const ModelStore& store, const Hash& hash,
                                             ByteRange range);
// Writes the range's bytes to out at its current position, each block checked against the blob's
// tree first: bytes that do not match fail it with kind Corrupt.
[[nodiscard]] Result<void> copy_model_bytes(const ModelStore& store, const WindowedModel& model,
                                            ByteRange range, platform::File& out,
                                            std::string_view out_name);
[[nodiscard]] Result<std::uint64_t> window_missing_bytes(const ModelStore& store,
                                                         const WindowedModel& model,
                                                         LayerWindow window);

// The blob's own data file, when the store confirms it holds the whole range.
[[nodiscard]] std::optional<platform::File> open_blob_file(const ModelStore& store,
                                                           const Hash& hash, ByteRange range);
void mark_blob_sparse(const ModelStore& store, const Hash& hash);

// The folder of source records: where each imported file lies.
std::filesystem::path sources_folder(const ModelStore& store);
// A complete file of the model for the engine: the imported file itself when it is unchanged
// (a file whose time changed is hashed again first), else the store's own whole data file.
std::optional<std::filesystem::path> open_model_source(const ModelStore& store,
                                                       const WindowedModel& model);

}  // namespace tavrin::store
