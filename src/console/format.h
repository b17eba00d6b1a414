// printf-style formatting for the program's message templates.
// Verbs: %s (text), %d (integer), %c (character from its code), %v and %+v
// (a value in its default form), %q (text in double quotes with escapes),
// %% (a percent sign). Flags "-", "+", "0", " " and a width are honoured.
// A missing argument prints "%!v(MISSING)", a verb that does not fit its
// argument "%!d(string=x)"; extra arguments are appended as
// "%!(EXTRA type=value, ...)". Arguments are never themselves formats.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ferrowire::console {

// One argument of a template: a text or an integer.
struct FmtArg {
  std::variant<std::string, int64_t> value;
  FmtArg(std::string_view s) : value(std::string(s)) {}
  FmtArg(const std::string& s) : value(s) {}
  FmtArg(const char* s) : value(std::string(s)) {}
  FmtArg(int v) : value(static_cast<int64_t>(v)) {}
  FmtArg(long v) : value(static_cast<int64_t>(v)) {}
  FmtArg(long long v) : value(static_cast<int64_t>(v)) {}
  FmtArg(unsigned v) : value(static_cast<int64_t>(v)) {}
  FmtArg(unsigned long v) : value(static_cast<int64_t>(v)) {}
};

std::string Format(std::string_view tmpl, std::span<const FmtArg> args);
std::string Format(std::string_view tmpl, std::initializer_list<FmtArg> args = {});

// The text in double quotes with backslash escapes for ", \ and control
// bytes (\a \b \f \n \r \t \v, \xNN for other bytes below 0x20, 0x7F and
// invalid UTF-8); valid non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace ferrowire::console
