#pragma once
// The routes under /host/v1/files that this device's own page calls: a folder listed, a file
// shown as text and downloaded, text saved, a folder made and a file uploaded, all of the data
// folder. Every route answers only this computer (403 with an empty body otherwise); the upload
// alone lifts the limit on bodies and streams its body to disk.
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::files {

using FilesHandles = jobs::PageHandles;

api::Router files_routes(FilesHandles handles);

}  // namespace tavrin::service::page::files
