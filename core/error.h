// Error values: empty means success; a non-empty error has a text and may wrap a cause.
// Package errors are named constants compared by identity with Is(), never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `cause` (Go's "%w" in the middle of a text).
  static Error Wrapping(std::string text, Error cause);
  // "prefix: cause text", wrapping `cause`.
  static Error Wrap(std::string_view prefix, Error cause);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text; empty on success.
  const std::string& Text() const;
  // The wrapped cause (empty when there is none).
  Error Unwrap() const;

  // Same identity: the same New() or Wrapping() call.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when `err` or any cause it wraps has the identity of `target`.
bool Is(const Error& err, const Error& target);

// Result<T>: a value or an error.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace core
