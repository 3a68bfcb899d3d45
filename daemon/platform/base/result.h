// Failures travel as values with short lower-case messages; only the entry point ends the process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ostrel {

struct Error {
    std::string message;
};

// The outcome of an operation that yields nothing: success, or an error message. Neither this
// nor Result may be dropped unread.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error e) : err_(std::move(e.message)) {}  // NOLINT: implicit on purpose
    static Status fail(std::string msg) { return Status(Error{std::move(msg)}); }

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The error message; empty on success.
    const std::string& message() const {
        static const std::string none;
        return err_ ? *err_ : none;
    }

  private:
    std::optional<std::string> err_;
};

// A value or an error message.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit on purpose

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& message() const { return std::get<1>(v_).message; }
    Error error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace ostrel
