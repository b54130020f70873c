#pragma once
// The model-serving router: the OpenAI-, Anthropic- and Ollama-style routes over one API state,
// each behind the feature switches (outside) and the usage counting (inside), with request bodies
// up to 64 MiB. The access guard goes around it where it is served.
#include <cstdint>
#include <memory>

#include "tavrin/api/backend.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

inline constexpr std::uint64_t kModelBodyLimit = 67'108'864;

Router model_api_router(std::shared_ptr<ClusterBackend> backend);

}  // namespace tavrin::api
