// Errors as values: every fallible function returns Result<T> (a value or an
// Error) or Status (no error, or an Error). Nothing is thrown across modules.
#pragma once

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace ferrowire {

// The text is what users read; the code is what callers decide on (for
// instance "file does not exist" as std::errc::no_such_file_or_directory).
struct Error {
  std::string text;
  std::error_code code{};
};

template <class T>
using Result = std::expected<T, Error>;

// Absent when the operation succeeded.
using Status = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string text, std::error_code code = {}) {
  return std::unexpected<Error>(Error{std::move(text), code});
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
