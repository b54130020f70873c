// The BLAKE3 tree's building blocks on the library's own (SIMD-dispatched) compression functions:
// chaining values of whole chunks at any position, of parent nodes, and the root of two children.
#include "blake3_kernel.h"

#include <string.h>

#include "blake3_impl.h"

// The number of inputs per blake3_hash_many call; it bounds the pointer array on the stack, and
// longer runs are looped over.
enum { kBatch = 64 };

// The chunk index enters each hash as its counter, so equal bytes at different positions give
// different values. 130 chunks go as 64, 64 and 2.
void tv_b3_chunk_cvs(const uint8_t* data, size_t chunks, uint64_t first_chunk, uint8_t* out) {
  const uint8_t* inputs[kBatch];
  while (chunks > 0) {
    size_t n = chunks < kBatch ? chunks : kBatch;
    for (size_t i = 0; i < n; ++i) inputs[i] = data + i * BLAKE3_CHUNK_LEN;
    blake3_hash_many(inputs, n, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, first_chunk, true, 0, CHUNK_START,
                     CHUNK_END, out);
    data += n * BLAKE3_CHUNK_LEN;
    out += n * BLAKE3_OUT_LEN;
    first_chunk += n;
    chunks -= n;
  }
}

void tv_b3_partial_chunk_cv(const uint8_t* data, size_t len, uint64_t chunk_index, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  // An empty chunk still takes one zeroed block of length 0; 100 bytes take two, the second of
  // length 36 with CHUNK_END.
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    size_t take = len - b * BLAKE3_BLOCK_LEN;
    if (take > BLAKE3_BLOCK_LEN) take = BLAKE3_BLOCK_LEN;
    if (len > 0) memcpy(block, data + b * BLAKE3_BLOCK_LEN, take);
    uint8_t flags = (uint8_t)((b == 0 ? CHUNK_START : 0) | (b + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block, (uint8_t)take, chunk_index, flags);
  }
  store_cv_words(out, cv);
}

void tv_b3_parent_cvs(const uint8_t* pairs, size_t count, uint8_t* out) {
  const uint8_t* inputs[kBatch];
  while (count > 0) {
    size_t n = count < kBatch ? count : kBatch;
    for (size_t i = 0; i < n; ++i) inputs[i] = pairs + i * 2 * BLAKE3_OUT_LEN;
    // Parents have no position, so the counter stays 0 for every pair.
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, out);
    pairs += n * 2 * BLAKE3_OUT_LEN;
    out += n * BLAKE3_OUT_LEN;
    count -= n;
  }
}

void tv_b3_root_of_children(const uint8_t left_right[64], uint8_t out[32]) {
  uint8_t wide[64];
  // The ROOT flag makes this differ from the chaining value of the same 64 bytes.
  blake3_compress_xof(IV, left_right, BLAKE3_BLOCK_LEN, 0, PARENT | ROOT, wide);
  memcpy(out, wide, 32);
}
