#pragma once
// A member's id and a stage of a plan as the wire gives them, for the tests that write plans.
#include <cstdint>

#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/plan.hpp"

namespace tavrin::test_support {

inline v1::NodeId wire(const NodeId& id) {
  v1::NodeId out;
  out.ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  return out;
}

// The stage of `id` over the layers [begin, end).
inline v1::Stage stage(const NodeId& id, std::uint32_t begin, std::uint32_t end) {
  v1::Stage s;
  s.node = wire(id);
  s.layer_begin = begin;
  s.layer_end = end;
  return s;
}

// The replica of `id` over the layers [begin, end).
inline v1::Replica replica(const NodeId& id, std::uint32_t begin, std::uint32_t end) {
  v1::Replica r;
  r.node = wire(id);
  r.layer_begin = begin;
  r.layer_end = end;
  return r;
}

}  // namespace tavrin::test_support
