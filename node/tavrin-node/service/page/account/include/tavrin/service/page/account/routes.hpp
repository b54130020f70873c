#pragma once
// The account routes of this device's own page: GET "/account/v1", POST "/account/v1/adopt" and
// "/account/v1/forget", and any method on "/account/v1/centre/{*path}", which passes the page's
// call to the centre with the access token added (the page never holds a token).
#include <filesystem>
#include <string_view>

#include "tavrin/api/http.hpp"
#include "tavrin/service/page/account/centre.hpp"

namespace tavrin::service::page::account {

inline constexpr std::string_view kNotAnAccount = "an account is an address and its tokens";
inline constexpr std::string_view kNoSuchCall = "no such call";
inline constexpr std::string_view kSignInFirst = "Sign in first.";

// Whether the page's path may go to the centre: non-empty segments, none "..", no "#", "?" or "\".
bool centre_path_allowed(std::string_view path);

api::Router account_routes(std::filesystem::path data_dir, CentreSettings centre);

}  // namespace tavrin::service::page::account
