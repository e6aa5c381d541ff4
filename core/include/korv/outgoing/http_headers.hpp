#pragma once
// Header fields as both the outgoing client and the gateway keep them, and
// the checks of what may be sent as a header.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv {

// Header fields in the order they are sent or were received. Names are kept
// in lower case; set() replaces every field of a name in the first one's
// place, a new name goes to the end.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    // The fields in this order, names put in lower case.
    HttpHeaders(std::vector<Field> fields);
    HttpHeaders(std::initializer_list<Field> fields) : HttpHeaders(std::vector<Field>(fields)) {}

    // Replaces all fields of that name (case-insensitive) or appends one.
    void set(std::string_view name, std::string value);
    // Appends a field, even when the name is already present.
    void add(std::string_view name, std::string value);
    // The first value of that name (case-insensitive).
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void clear() { fields_.clear(); }

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

    bool operator==(const HttpHeaders&) const = default;

private:
    std::vector<Field> fields_;
};

// Every byte a visible ASCII character or a tab (empty is valid).
bool valid_header_value(std::string_view value);

// A non-empty HTTP token.
bool valid_header_name(std::string_view name);

}  // namespace korv
