// The one result type of our own code (platform layer, host, tools, simulator): a value or an
// error, never an exception across a module boundary. The attendant, libZUL and the driver
// keep their own 1/0 and status results.
//
//     common::Result<Config> Load(const std::string& path);   // value or common::Error
//     common::Status Save(...);                               // common::Ok{} or an error
//     if (auto c = Load(p); !c) Report(c.error().message);
//
// A module whose errors carry more than a message (a status code, an errno) names its own error
// type: `template <class T> using Result = common::Result<T, MyError>;`.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// An error a user can act on: what failed and why, in one line.
struct Error {
    std::string message;
};

// The value of a result that has none.
struct Ok {};

template <class T, class E = Error>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<T, E>,
                  "a value and an error of the same type cannot be told apart");

  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error; only when !ok().
    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

using Status = Result<Ok>;

}  // namespace common
