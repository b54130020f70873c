#pragma once
// The routes of this device's own page that read and replace the model names, the API's features
// and the models' styles: GET reads, PUT replaces; only a caller on this computer is answered.
#include <filesystem>

#include "tavrin/api/http.hpp"

namespace tavrin::models {

// "/names/v1", "/features/v1" and "/style/v1", each on GET and PUT, over the data directory.
api::Router model_names_routes(std::filesystem::path data_dir);

}  // namespace tavrin::models
