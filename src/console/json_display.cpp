/*
 * Displays indented JSON text line by line, coloured for a terminal or plain. It does not parse: a
 * line is classified by its trimmed text and by the first ": " in it, so it relies on input with
 * one key or element per line. Lines must be fed in order, because the array state and the value
 * column carry over from earlier ones. Strings without escaped line feeds are also folded to the
 * width by multiLines.
 */
#include "console/json_display.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace ferrowire::console {
namespace {

// These are the parameters of ANSI colour sequences, written between "ESC[" and "m".
constexpr std::string_view kComment = "37";
constexpr std::string_view kBracket = "35;1";
constexpr std::string_view kPunct = "31;1";
constexpr std::string_view kBool = "32";
constexpr std::string_view kNull = "38;5;209";
constexpr std::string_view kString = "38;5;33";
constexpr std::string_view kOther = "38;5;205";

// Builds the display of one call; `colour` false gives the plain form.
class Display {
 public:
  Display(bool colour, std::string_view keyColour, int width)
      : colour_(colour), keyColour_(keyColour.empty() ? "34" : keyColour), width_(width) {}

  std::string Run(std::string_view text) {
    for (const std::string& line : Split(text, "\n")) addLine(line);
    if (colour_) out_ += '\n';
    // The text is moved out, so a Display serves a single Run.
    return std::move(out_);
  }

 private:
  void piece(std::string_view c, std::string_view x) {
    if (!colour_) {
      out_ += x;
      return;
    }
    out_ += "\033[";
    out_ += c;
    out_ += 'm';
    out_ += x;
    // The reset after each piece keeps its colour from running into what follows.
    out_ += "\033[0m";
  }

  void wholeLine(std::string_view c, std::string_view l) {
    piece(c, l);
    out_ += '\n';
  }

  void commaPart(bool comma) {
    // Without a comma the coloured form still writes an empty sequence, the plain form nothing.
    piece(kPunct, comma ? "," : "");
    out_ += '\n';
  }

  void key(std::string_view k) {
    if (!colour_) {
      out_ += k;
      out_ += ": ";
      return;
    }
    out_ += "\033[";
    out_ += keyColour_;
    // No reset is needed before the colon, as its own colour replaces that of the key. The ": "
    // was cut off by addLine and is put back here.
    out_ += 'm';
    out_ += k;
    out_ += "\033[";
    out_ += kPunct;
    out_ += "m: \033[0m";
  }

  void value(std::string_view line, std::string_view v) {
    if (v == "true" || v == "false") return piece(kBool, v);
    if (v == "null") return piece(kNull, v);
    if (StartsWith(Trim(v, " "), "\"")) {
      // This looks for the two characters backslash and n, not for a real line break, which cannot
      // occur within one line.
      if (v.find("\\n") == std::string_view::npos) {
        return piece(kString, multiLines(decodeEscapeText(v), valueColumn_, width_, ""));
      }
      // Escaped line feeds: each line of the text under the byte after the quote.
      size_t column = line.find(TrimSpace(v));
      std::vector<std::string> parts = Split(v, "\\n");
      for (size_t i = 0; i < parts.size(); ++i) {
        // In `  "a": "x\ny"` the opening quote is at 7, so the second line gets 8 spaces and its y
        // stands under the x.
        std::string shown = i == 0 ? std::string() : std::string(column + 1, ' ');
        shown += decodeEscapeText(parts[i]);
        piece(kString, shown);
        if (i + 1 < parts.size()) out_ += '\n';
      }
      return;
    }
    // The trimmed test catches an object opened as an array element, where the brace still has its
    // indentation.
    if (v == "[]" || v == "{}" || TrimSpace(v) == "{") return piece(kBracket, v);
    piece(kOther, v);
  }

  // A value line: the value, then its comma part.
  void valueLine(std::string_view line, std::string_view rest, bool isElement) {
    bool comma = EndsWith(rest, ",");
    // The comma has to go first, since `value` compares whole words such as "null".
    if (comma) rest.remove_suffix(1);
    // An element without a comma is the last one or opens an object. Either way the next line is a
    // bracket or a key and needs the ordinary rules.
    if (isElement && !comma) inArray_ = false;
    value(line, rest);
    commaPart(comma);
  }

  void addLine(std::string_view l) {
    std::string_view t = Trim(l, " ");
    bool comment = StartsWith(t, "//") || StartsWith(t, "#");
    if (!inArray_) {
      if (comment) return wholeLine(kComment, l);
      if (t == "[" || t == "]" || t == "{" || t == "}") return wholeLine(kBracket, l);
      if (t == "]," || t == "},") {
        if (!colour_) {
          out_ += l;
          out_ += '\n';
        } else {
          out_ += "\033[";
          out_ += kBracket;
          out_ += 'm';
          out_ += l.substr(0, l.size() - 1);
          out_ += "\033[";
          out_ += kPunct;
          out_ += "m,\033[0m\n";
        }
        return;
      }
    } else {
      // Elements are not searched for a key, because a string such as "host: a" may itself contain
      // the separator.
      return valueLine(l, l, true);
    }
    size_t sep = l.find(": ");
    if (sep == std::string_view::npos) return valueLine(l, l, false);

    std::string_view k = l.substr(0, sep);
    std::string_view r = l.substr(sep + 2);
    // The key part still has its indentation, so this is the column where the value starts: `
    // "a"` has 5 bytes and gives 7.
    valueColumn_ = static_cast<int>(k.size()) + 2;
    key(k);
    if (r == "{" || r == "[") {
      inArray_ = r == "[";
      return wholeLine(kBracket, r);
    }
    valueLine(l, r, false);
  }

  bool colour_;
  std::string keyColour_;
  int width_;
  std::string out_;
  bool inArray_ = false;
  int valueColumn_ = 0;
};

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  return Display(true, keyColour, width).Run(text);
}

std::string PlainJSON(std::string_view text, int width) {
  return Display(false, "", width).Run(text);
}

std::string multiLines(std::string_view text, int indent, int width, std::string_view suffix) {
  if (width == 0) return std::string(text);
  // Capped at half the width, so a value far to the right still leaves room on the rows after the
  // first.
  int limit = std::min(indent, width / 2);
  // With width 10 and indent 2, `first` is 6 and `next` is 5: "abcdefghij" becomes "abcdef", then
  // a row of three spaces and "ghij". A `first` of 0 is allowed and starts the text on the second
  // row.
  int first = width - indent - 2;
  int next = width - limit - 3;
  // Outside these bounds the cutting below would make no progress.
  if (indent < 0 || first < 0 || next < 1) return std::string(text);

  std::string out;
  std::string lineBreak = " " + std::string(suffix) + "\n";
  std::vector<std::string> pieces = Split(text, "\n");
  bool firstChunk = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    std::string withEscape;
    if (i + 1 < pieces.size()) {
      // A real line feed is shown as backslash and n before the break. The string is declared
      // outside this block because `p` goes on pointing into it.
      withEscape = std::string(p) + "\\n";
      p = withEscape;
    }
    size_t pos = 0;
    while (true) {
      size_t max = static_cast<size_t>(firstChunk ? first : next);
      if (!firstChunk) out.append(static_cast<size_t>(limit) + 1, ' ');
      firstChunk = false;
      size_t n = std::min(max, p.size() - pos);
      out += p.substr(pos, n);
      pos += n;
      // Tested after the output, so an empty piece also gets its row and the loop still ends.
      if (pos >= p.size()) break;
      out += lineBreak;
    }
    if (i + 1 < pieces.size()) out += lineBreak;
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Six bytes must remain for a full escape; a shorter tail is copied as it is.
    if (text[i] == '\\' && i + 6 <= text.size()) {
      std::string_view esc = text.substr(i, 6);
      // Only these three spellings are turned back. Other escapes, such as \" or \n, stay as
      // written, which `value` relies on to find line feeds after decoding has been left out.
      char c = esc == "\\u0026" ? '&' : esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '\0';
      if (c != '\0') {
        out += c;
        i += 6;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace ferrowire::console
