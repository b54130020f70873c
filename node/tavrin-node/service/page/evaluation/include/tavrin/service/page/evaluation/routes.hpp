#pragma once
// The routes of the device's own page under /tests/v1 (test sets made from a file or fetched from
// the ready catalogue, their evaluation runs with answers, stop, review and versus, and training
// environments cut from them) and under /training/v1/experts (a model's experts measured, the
// records listed, read and deleted). Every route answers only this computer (403 with an empty
// body otherwise); file work and one-shot workers run on the blocking runner.
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/evaluation/test_sets.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::evaluation {

// The limits of the routes' calls: how long a person's file may take to be read into a set.
using EvaluationHandles = jobs::LimitedPageHandles<CallLimits>;

// The sets being fetched and the evaluations running live with the router: one router per node.
api::Router tests_routes(EvaluationHandles handles);
api::Router experts_routes(EvaluationHandles handles);

}  // namespace tavrin::service::page::evaluation
