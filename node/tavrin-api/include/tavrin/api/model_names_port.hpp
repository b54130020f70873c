#pragma once
// `ModelNamesPort`: the documents of the data directory that shape the model-serving routes.
#include <string>
#include <string_view>

namespace tavrin::api {

class ModelNamesPort {
 public:
  virtual ~ModelNamesPort() = default;

  // The documents as JSON texts: a model's entry of the styles (the empty style when it has
  // none), the feature switches, and the model names. They read files and may block.
  virtual std::string model_style(std::string_view model) const = 0;
  virtual std::string api_features() const = 0;
  virtual std::string model_names() const = 0;
};

}  // namespace tavrin::api
