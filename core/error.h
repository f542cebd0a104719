// Error values: empty means success; a non-empty error has a text and may wrap a cause.
// Package errors are named constants compared by identity with Is(), never by text. An error
// may also carry a typed value (an RPC error's code and data, say), recovered with As<T>().
//
//   auto err = Error::WithValue("RpcError 1500: boom", RpcError{1500, "boom"});
//   if (const RpcError* r = As<RpcError>(err)) ... r->Code ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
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
  // A new error with its own identity that carries `value`.
  template <typename T>
  static Error WithValue(std::string text, T value) {
    auto impl = std::make_shared<Impl>();
    impl->text = std::move(text);
    impl->value = std::make_shared<const T>(std::move(value));
    impl->type = &typeid(T);
    return Error(std::move(impl));
  }

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text; empty on success.
  const std::string& Text() const;
  // The wrapped cause (empty when there is none).
  Error Unwrap() const;

  // Same identity: the same New() or Wrapping() call.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // The value this error itself carries when it is a T (causes not searched; see As).
  template <typename T>
  const T* Value() const {
    if (!impl_ || !impl_->type || *impl_->type != typeid(T)) return nullptr;
    return static_cast<const T*>(impl_->value.get());
  }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when `err` or any cause it wraps has the identity of `target`.
bool Is(const Error& err, const Error& target);

// The first T carried by `err` or a cause it wraps; null when none does. Valid while `err` is.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* v = e.Value<T>()) return v;
  }
  return nullptr;
}

// Result<T>: a value or an error.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace core
