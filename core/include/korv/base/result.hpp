#pragma once
// The one fallible-result type of the project: a value, or one complete
// user-readable sentence. No error codes cross module boundaries; the one
// other error kind is an HTTP exchange's failure (HttpResult), which its
// callers turn into their own sentences.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korv {

// The error side of a Result: a sentence the window can show as it is.
struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The sentence, or the failure itself for another error kind.
    decltype(auto) error() const {
        assert(!ok());
        if constexpr (std::is_same_v<E, Error>) return (std::get<1>(v_).message);
        else return (std::get<1>(v_));
    }

private:
    std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void, Error> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const { assert(failed_); return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace korv
