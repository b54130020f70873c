#pragma once
// The blocking pool's work, as the service's own files call it.
#include "tavrin/service/runs/on_pool.hpp"

namespace tavrin::service::root {

using runs::on_pool;

}  // namespace tavrin::service::root
