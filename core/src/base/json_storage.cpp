#include <boost/json/monotonic_resource.hpp>

#include "korv/base/json.hpp"

namespace korv::json {

storage_ptr block_storage(std::size_t text_size) {
    // A tree takes about half again its text; one block of that size usually
    // holds it all, and later blocks grow geometrically when it does not.
    return boost::json::make_shared_resource<boost::json::monotonic_resource>(text_size + text_size / 2 + 1024);
}

}  // namespace korv::json
