#pragma once
// `Refusal`: what an operation of the node service gives a person when it says no: the HTTP
// servers' error, a sentence (lower case, no final period) and a kind that decides the answer.
#include <string>

#include "tavrin/api/error.hpp"

namespace tavrin::service::people {

using Refusal = api::ApiError;
using RefusalKind = api::ApiErrorKind;
using api::http_status;
using api::kind_text;

// A refusal from a failure's text, its kind chosen by the words it holds (the first match wins):
// "only an admin" permission_denied; "no such member" not_found; "the role is", "names no member",
// "60 characters", "90 percent", "40 characters" or "are not ones" invalid_argument; anything else
// failed_precondition.
Refusal refusal_of_text(std::string text);

}  // namespace tavrin::service::people
