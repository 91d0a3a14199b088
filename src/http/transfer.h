#pragma once
// One request over a given table of libcurl's functions: what stream_checked
// (http_client.h) does once libcurl is loaded, with the table libcurl()
// answers. Tests hand it a copy of that table in which an entry answers as
// a libcurl that refuses an option would.
//
// Every option is set before anything is sent, and a refusal fails the
// request at once (FailureKind::kOther): "Failed to set the libcurl option
// CURLOPT_<NAME>: <curl's text>". A libcurl that could not hold the request
// to its protocols, verify the server or keep to the time-outs must not send
// it without them.
#include <expected>

#include "http/http_client.h"
#include "http/libcurl.h"

namespace marrowby::http {

std::expected<Response, Failure> stream_through(const Libcurl& lib, const Request& request,
                                                const StreamCallbacks& callbacks);

}  // namespace marrowby::http
