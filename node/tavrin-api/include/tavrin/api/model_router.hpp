#pragma once
// The model-serving router: the OpenAI-, Anthropic- and Ollama-style routes over one API state,
// each behind the feature switches (outside) and the usage counting (inside), with request bodies
// up to 64 MiB. The access guard goes around it where it is served.
#include <cstdint>
#include <memory>

#include "tavrin/api/http.hpp"
#include "tavrin/api/ports.hpp"

namespace tavrin::api {

inline constexpr std::uint64_t kModelBodyLimit = 67'108'864;

// The dialects reach the node through the ask and model-names ports (and the cluster's state for
// the running model); the guard's key checks and nothing else take the cluster port.
Router model_api_router(const Ports& ports);

}  // namespace tavrin::api
