#pragma once
// The training environment's two routes on this computer's own page: POST
// "/training/v1/environment/install" starts its making, GET "/training/v1/environment" shows the
// making's state, whether the worker package is here, and what its interpreter has.
#include <filesystem>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/training/environment.hpp"
#include "tavrin/service/page/training/python_env.hpp"

namespace tavrin::service::page::training {

// `blocking` runs the interpreter's report (up to 90 seconds) away from the server's threads;
// `sources` are where a making fetches from; `limits` bound the report.
api::Router environment_routes(std::filesystem::path data_dir, api::BlockingRunner blocking,
                               EnvironmentSources sources, CheckLimits limits = {});

}  // namespace tavrin::service::page::training
