// Errors as values: every fallible function returns Result<T> (a value or an
// Error) or Status (no error, or an Error). Nothing is thrown across modules.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace ferrowire {

// The text is what users read; the code is what callers decide on (for
// instance "file does not exist" as std::errc::no_such_file_or_directory).
struct Error {
  std::string text;
  std::error_code code{};
};

// An error on its way into a Result: what Fail returns. It converts into
// any Result whose error type can be made from E.
template <class E>
struct Failed {
  E error;
};

// A value of T or an error of E (an Error unless said otherwise). Made
// from a T (or anything a T can be made from) or from a Failed. The
// accessors of the side that is not held are not to be called: value()
// then throws std::bad_variant_access, *, -> and error() are undefined.
template <class T, class E = Error>
class Result {
 public:
  Result()
    requires std::is_default_constructible_v<T>
      : data_(std::in_place_index<0>) {}

  template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  explicit(!std::is_convertible_v<U&&, T>) Result(U&& value)
      : data_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failed<G>&& f) : data_(std::in_place_index<1>, std::move(f.error)) {}

  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Failed<G>& f) : data_(std::in_place_index<1>, f.error) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }

  T& operator*() & noexcept { return *std::get_if<0>(&data_); }
  const T& operator*() const& noexcept { return *std::get_if<0>(&data_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&data_)); }
  T* operator->() noexcept { return std::get_if<0>(&data_); }
  const T* operator->() const noexcept { return std::get_if<0>(&data_); }

  E& error() & noexcept { return *std::get_if<1>(&data_); }
  const E& error() const& noexcept { return *std::get_if<1>(&data_); }
  E&& error() && noexcept { return std::move(*std::get_if<1>(&data_)); }

 private:
  std::variant<T, E> data_;
};

// Absent when the operation succeeded.
using Status = std::optional<Error>;

// An Error with `text` and `code`, for any Result.
inline Failed<Error> Fail(std::string text, std::error_code code = {}) {
  return Failed<Error>{Error{std::move(text), code}};
}

// `error` (an Error, or the error of a Result with another error type) for
// any Result that can hold it.
template <class E>
  requires(!std::is_convertible_v<E, std::string>)
Failed<std::remove_cvref_t<E>> Fail(E&& error) {
  return Failed<std::remove_cvref_t<E>>{std::forward<E>(error)};
}

// An Error for errno value `err`, its text prefixed with what failed, in the
// form "open /etc/x: No such file or directory".
inline Error SystemError(const std::string& what, int err) {
  std::error_code code(err, std::generic_category());
  return Error{what.empty() ? code.message() : what + ": " + code.message(), code};
}

// The error of a Result, or nothing when it holds a value.
template <class T>
Status ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace ferrowire
