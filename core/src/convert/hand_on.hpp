#pragma once
// How the request converters read a request of type V: `const json::value`
// when it is the caller's (members are copied), `json::value` when the
// caller gave it away (big members -- texts, tool results, schemas -- are
// moved out instead of copied). Each member is handed on at most once.

#include <string_view>
#include <type_traits>
#include <utility>

#include "korv/base/json.hpp"

namespace korv::convert_detail {

// A member of v, or nullptr (v need not be an object).
template <class V>
V* member(V& v, std::string_view key) {
    auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

// v handed on: moved out of a request we own, else copied.
template <class V>
json::value hand_on(V& v) {
    if constexpr (std::is_const_v<V>) {
        return v;
    } else {
        return std::move(v);
    }
}

// Where the values built from v are kept: with a request given away, in
// its own storage, so what is moved out of it into them is not copied; a
// caller's request leaves them in the default storage.
template <class V>
json::storage_ptr storage_of(V& v) {
    if constexpr (std::is_const_v<V>) {
        return {};
    } else {
        return v.storage();
    }
}

}  // namespace korv::convert_detail
