#pragma once

namespace korvane::assets {

// Registers the embedded icons (:/icons/) and logos (:/logos/). korv-app is a
// static library, so its resources register only when something asks; every
// reader of those paths calls this first. Safe to call from any thread, any
// number of times.
void ensure_resources();

}  // namespace korvane::assets
