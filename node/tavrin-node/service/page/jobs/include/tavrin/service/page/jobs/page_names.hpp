#pragma once
// The short names that the code of the page's features and jobs is written with, declared once for
// the page: each feature's namespace lies inside the page's and sees them. A file that means
// another thing by one of them declares its own, which hides this one.
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/http.hpp"

namespace tavrin::service::page {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = api::http;
using api::Request;
using api::Response;

}  // namespace tavrin::service::page
