// GGUF headers from arbitrary bytes: the reader refuses, asks for more bytes than it was given,
// or returns a header whose tables lie inside what it read; the model's facts and a compacted
// header of every tensor are then made from it without faults.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tavrin/store/gguf.hpp"

using namespace tavrin::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data,
                                 data + size);  // exact-size heap buffer: overreads are caught
  auto file = parse_gguf_header(copy);
  if (!file) {
    if (file.error().needs_more() && file.error().need <= copy.size()) std::abort();
    (void)file.error().text();
    return 0;
  }
  if (file->metadata_end > copy.size() || file->metadata_end < kGgufMetadataStart ||
      file->data_start < file->metadata_end)
    std::abort();
  (void)gguf_architecture(*file);
  (void)is_embedding_model(*file);
  (void)file->layer_count();
  (void)gguf_metadata(*file, "general.name");
  const std::array<std::uint8_t, 32> hash{};
  (void)default_model_name(*file, hash);
  const std::span<const std::uint8_t> metadata(copy.data() + kGgufMetadataStart,
                                               file->metadata_end - kGgufMetadataStart);
  auto compact = compact_gguf_header(*file, metadata, file->tensors);
  if (compact) {
    auto again = parse_gguf_header(compact->header);
    if (!again || again->tensors.size() != file->tensors.size()) std::abort();
  }
  return 0;
}
