// Errors as values: every fallible operation returns Result<T> or Status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv {

// An error is its message text; texts are fixed per operation and shown to users or logs.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// Status of an operation that gives nothing back: empty means success.
using Status = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  // The error as a Status (empty when ok), for "%v" logging and propagation.
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

// The text of an errno value as users read it: "no such file or directory".
std::string errnoText(int err);
// "op path: errno text", e.g. "open /dev/uinput: permission denied".
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace qv
