#pragma once
// The one kind of outgoing HTTP client: provider requests, model lists and
// tests all go through it.

#include <memory>

namespace korv {

class HttpClient;

// A new client: user agent "Korvane/1.0.1", 20-second connect timeout, no
// overall timeout.
std::shared_ptr<HttpClient> http_client();

}  // namespace korv
