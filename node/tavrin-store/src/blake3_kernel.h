#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Chaining values (not root) of `chunks` whole 1,024-byte chunks, the first at index first_chunk.
void tv_b3_chunk_cvs(const uint8_t* data, size_t chunks, uint64_t first_chunk, uint8_t* out);
// Chaining value (not root) of one chunk of 0 to 1,024 bytes at index chunk_index.
void tv_b3_partial_chunk_cv(const uint8_t* data, size_t len, uint64_t chunk_index, uint8_t out[32]);
// Chaining values (not root) of `count` parents, each from 64 bytes: left child then right child.
void tv_b3_parent_cvs(const uint8_t* pairs, size_t count, uint8_t* out);
// The hash of a tree whose root has these two children.
void tv_b3_root_of_children(const uint8_t left_right[64], uint8_t out[32]);

#ifdef __cplusplus
}
#endif
