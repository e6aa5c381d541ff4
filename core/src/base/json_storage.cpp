#include <boost/json/monotonic_resource.hpp>

#include "korv/base/json.hpp"

namespace korv::json {

// A tree takes about half again its text; one block of that size usually
// holds it all, and later blocks grow geometrically when it does not.
BlockStorage::BlockStorage(std::size_t text_size)
    : resource_(std::make_unique<boost::json::monotonic_resource>(text_size + text_size / 2 + 1024)) {}

BlockStorage::~BlockStorage() = default;

// Not counted: a counted storage costs an atomic step for every value made
// and dropped, and its values walk their children to free them.
storage_ptr BlockStorage::storage() const { return storage_ptr(resource_.get()); }

}  // namespace korv::json
