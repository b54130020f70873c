#pragma once
// The owner's feature switches and body cap on the model-serving routes: a layer reads the
// switches for each request, refuses a body over the cap and a request that asks for what is
// switched off, with a sentence that says what to change, before the handler runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

// None when the request may go on, else the refusal's sentence.
std::optional<std::string> feature_refusal(const ApiFeatures& features, std::string_view path,
                                           const Json& body);

// The refusal in the route's dialect: {"error": message} under "/api/", else the OpenAI-style error
// object {"error":{"code":null,"message":...,"param":null,"type":"invalid_request_error"}}.
Response refusal_response(unsigned status, std::string_view path, std::string_view message);

// The layer: 413 for a body over the cap, 400 for a switched-off feature, else the handler.
// The switches are read from `names` on `blocking` for each request.
Layer check_features(std::shared_ptr<ModelNamesPort> names, BlockingRunner blocking);

}  // namespace tavrin::api
