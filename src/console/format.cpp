/*
 * Expands message templates and quotes text for display. Format scans the template once, collects
 * the flags, width and precision of a verb in a Conversion and passes it with the next argument to
 * formatOne. There the text is chosen, cut to the precision and finally padded to the width. A
 * template that does not fit its arguments is no error: the mismatch is written into the output as
 * a mark starting with "%!".
 */
#include "console/format.h"

#include <string>

#include "base/strings.h"

namespace ferrowire::console {
namespace {

struct Conversion {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  // -1 means not given. For precision that differs from 0, which "%.s" sets and which cuts the
  // text to nothing.
  int width = -1;
  int precision = -1;
};

// True with the sequence's length in `len` when s[i] starts valid UTF-8.
bool validUtf8At(std::string_view s, size_t i, size_t& len) {
  uint32_t cp = 0;
  size_t n = DecodeUtf8(s, i, cp);
  // On failure `len` is left alone; callers preset it to 1 and so step over a single bad byte.
  if (n == 0) return false;
  len = n;
  return true;
}

void appendUtf8(std::string& out, int64_t cp) {
  // Tested before the narrowing cast, which would turn 4294967361 into 65, the letter A.
  // Surrogates are no characters either and also become U+FFFD.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  AppendUtf8(out, static_cast<uint32_t>(cp));
}

void pad(std::string& out, const std::string& body, const Conversion& conv, bool numeric) {
  // A width that was not given is -1, so `fill` is negative and the body goes out as it is.
  int fill = conv.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
    return;
  }
  // "-" wins over "0", since zeros added on the right would change the number.
  if (conv.minus) {
    out += body;
    out.append(static_cast<size_t>(fill), ' ');
  } else if (conv.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // "%05d" with -42 has a body of 3 and a fill of 2, which gives "-0042".
    out += body.substr(0, signLen);
    out.append(static_cast<size_t>(fill), '0');
    out += body.substr(signLen);
  } else {
    out.append(static_cast<size_t>(fill), ' ');
    out += body;
  }
}

std::string integerText(int64_t v, const Conversion& conv) {
  std::string s = std::to_string(v);
  // A negative number already has its sign from to_string; "+" wins over the space flag.
  if (v >= 0 && conv.plus) s = "+" + s;
  else if (v >= 0 && conv.space) s = " " + s;
  return s;
}

std::string typeName(const FmtArg& a) {
  return std::holds_alternative<std::string>(a.value) ? "string" : "int";
}

std::string defaultText(const FmtArg& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) return *s;
  return std::to_string(std::get<int64_t>(a.value));
}

std::string truncated(const std::string& s, const Conversion& conv) {
  if (conv.precision < 0) return s;
  // Precision counts characters, not bytes.
  size_t i = 0;
  // With precision 2, "é€x" is cut after 2 + 3 = 5 bytes. An invalid byte counts as one character.
  int chars = 0;
  while (i < s.size() && chars < conv.precision) {
    size_t len = 1;
    validUtf8At(s, i, len);
    i += len;
    ++chars;
  }
  return s.substr(0, i);
}

void formatOne(std::string& out, char verb, const Conversion& conv, const FmtArg& arg) {
  // The mark for a verb that does not fit. The argument counts as used, so later verbs still get
  // their own.
  auto bad = [&] {
    out += "%!";
    out += verb;
    out += "(" + typeName(arg) + "=" + defaultText(arg) + ")";
  };
  switch (verb) {
    case 'v':
      if (auto* i = std::get_if<int64_t>(&arg.value)) {
        pad(out, integerText(*i, conv), conv, true);
      } else {
        pad(out, truncated(std::get<std::string>(arg.value), conv), conv, false);
      }
      return;
    case 's':
      if (auto* s = std::get_if<std::string>(&arg.value)) {
        pad(out, truncated(*s, conv), conv, false);
      } else {
        bad();
      }
      return;
    case 'd':
      if (auto* i = std::get_if<int64_t>(&arg.value)) {
        pad(out, integerText(*i, conv), conv, true);
      } else {
        bad();
      }
      return;
    case 'q':
      if (auto* s = std::get_if<std::string>(&arg.value)) {
        // Cut before quoting, so neither an escape nor the closing quote can be lost: "%.2q" of
        // `a"b` gives `"a\""`.
        pad(out, Quote(truncated(*s, conv)), conv, false);
      } else {
        bad();
      }
      return;
    case 'c':
      if (auto* i = std::get_if<int64_t>(&arg.value)) {
        std::string c;
        appendUtf8(c, *i);
        pad(out, c, conv, false);
      } else {
        bad();
      }
      return;
    default:
      bad();
      return;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because in a signed char bytes from 0x80 up are negative, which would break the
    // comparisons and the index into `hex`.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0x80) {
      if (validUtf8At(s, i, len)) {
        out.append(s.substr(i, len));
      } else {
        // The high four bits come first, then the low four: byte 0xFF becomes \xff.
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view tmpl, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  size_t next = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Conversion conv;
    // A leading 0 is consumed here as a flag, so "%05d" means zero padding with width 5, not width
    // 05.
    for (; i < tmpl.size(); ++i) {
      char f = tmpl[i];
      if (f == '-') conv.minus = true;
      else if (f == '+') conv.plus = true;
      else if (f == '0') conv.zero = true;
      else if (f == ' ') conv.space = true;
      else if (f == '#') conv.sharp = true;
      else break;
    }
    while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
      conv.width = (conv.width < 0 ? 0 : conv.width) * 10 + (tmpl[i] - '0');
      // Capping after each digit keeps the next step at 10485769 or less, far from int overflow
      // however many digits follow.
      if (conv.width > 1 << 20) conv.width = 1 << 20;
      ++i;
    }
    if (i < tmpl.size() && tmpl[i] == '.') {
      ++i;
      conv.precision = 0;
      while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
        conv.precision = conv.precision * 10 + (tmpl[i] - '0');
        if (conv.precision > 1 << 20) conv.precision = 1 << 20;
        ++i;
      }
    }
    if (i >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = tmpl[i++];
    // "%%" uses up no argument, and flags or a width before the second sign have no effect.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // `next` stays where it is and the scan goes on, so the rest of the template is still printed.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, verb, conv, args[next++]);
  }
  // Template "a" with the argument 1 gives "a%!(EXTRA int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k]) + "=" + defaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string Format(std::string_view tmpl, std::initializer_list<FmtArg> args) {
  // The span points into the caller's list, which lives until the call ends; the returned string
  // owns its text.
  return Format(tmpl, std::span<const FmtArg>(args.begin(), args.size()));
}

}  // namespace ferrowire::console
