#pragma once
// The projects' routes of the device's own page: GET and POST "/projects/v1", GET and POST
// "/projects/v1/{id}". Every route answers only this computer (403 with an empty body otherwise);
// the file work runs on the blocking runner.
#include <cstddef>

#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::projects {

// The most projects this computer keeps, archived ones counted.
inline constexpr std::size_t kProjectsMost = 500;

using ProjectsHandles = jobs::PageHandles;

// The id counter and the turn taken by creates and changes live with the router: one per node.
api::Router projects_routes(ProjectsHandles handles);

}  // namespace tavrin::service::page::projects
