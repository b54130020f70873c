#pragma once
// The placement scheduler: which member runs which window of a model, which members stand by or
// stay out, the order of a ring, and rings around a pinned head.
#include "tavrin/sched/orderings.hpp"
#include "tavrin/sched/plan.hpp"
#include "tavrin/sched/placement.hpp"
#include "tavrin/sched/ring_order.hpp"
#include "tavrin/sched/rings.hpp"
#include "tavrin/sched/types.hpp"
