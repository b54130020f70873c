#pragma once
// The placement scheduler: which member runs which window of a model, which members stand by or
// stay out, the order of a ring, and rings around a pinned head.
#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/placement.hpp"
#include "tavrin/scheduler/plan.hpp"
#include "tavrin/scheduler/ring_order.hpp"
#include "tavrin/scheduler/rings.hpp"
#include "tavrin/scheduler/types.hpp"
