/*
 * Builds JSON text piece by piece in one string, with the separators worked out from a little
 * state. Each value or key passes through beforeValue, which decides on the comma and the line
 * break, while the nesting depth sets the indentation. The caller must pair each Begin with its
 * End and follow each key with one value, since nothing here checks the order.
 */
#include "config/json_writer.h"

#include "base/strings.h"

namespace ferrowire::config {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (uint32_t cp = 0; size_t n = DecodeUtf8(s, i, cp)) {
          if (cp == 0x2028 || cp == 0x2029) {
            // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
          } else {
            out.append(s.substr(i, n));
          }
          // The loop's own ++i takes the last byte of the sequence.
          i += n - 1;
        } else {
          // A byte that is not part of UTF-8 text (a Latin-1 pass phrase,
          // path or PEM comment): a lone low surrogate \udc80-\udcff, which
          // no UTF-8 text produces and the hand-off reader turns back into the byte.
          out += "\\udc";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
    }
  }
  out += '"';
}

void JsonWriter::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_ * indent_), ' ');
}

// A value after a key stays on the key's line without a comma, and a top-level value gets no
// separator. Otherwise a comma goes before each element but the first.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  newline();
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void JsonWriter::EndObject() {
  --depth_;
  if (!first_) newline();
  out_ += '}';
  // One flag serves all levels: the closed object was itself an element of the level around it, so
  // a sibling that follows needs a comma.
  first_ = false;
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void JsonWriter::EndArray() {
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
}

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

}  // namespace ferrowire::config
