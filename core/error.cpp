/*
 * Builds errors as shared nodes linked to their cause, and matches them by walking that chain and
 * comparing identity, so two errors with equal text still differ.
 */
#include "core/error.h"

namespace core {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Wrapping(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  // The text is copied before the cause is moved away: "dial" over "refused" gives "dial:
  // refused".
  text += cause.Text();
  return Wrapping(std::move(text), std::move(cause));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace core
