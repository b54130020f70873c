#pragma once
// The projects' routes of the device's own page: GET and POST "/projects/v1", GET and POST
// "/projects/v1/{id}". Every route answers only this computer (403 with an empty body otherwise);
// the file work runs on the blocking runner.
#include <filesystem>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::service::page::projects {

// The most projects this computer keeps, archived ones counted.
inline constexpr std::size_t kProjectsMost = 500;

struct ProjectsHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
};

// The id counter and the turn taken by creates and changes live with the router: one per node.
api::Router projects_routes(ProjectsHandles handles);

}  // namespace tavrin::service::page::projects
