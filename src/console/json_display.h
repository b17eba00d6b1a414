// Display of indented JSON text (four blanks per level, one member or element
// per line, as the JSON writer lays it out) on a terminal. Works on the shape
// of each line, never parses and never fails.
#pragma once

#include <string>
#include <string_view>

namespace ferrowire::console {

// `text` coloured with ANSI escapes: keys in `keyColour` ("34" when empty),
// string values wrapped at `width` bytes (0: no wrapping). Ends with an extra
// line feed.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

// The same layout as ColorJSON without escapes and without the extra line feed.
std::string PlainJSON(std::string_view text, int width);

// Cuts `text`, which starts at column `indent`, into lines of at most `width`
// bytes; continuation lines are indented by min(indent, width/2) + 1 blanks
// and every inserted break is " " + `suffix` + "\n". Line feeds in `text`
// become the two bytes \n followed by a break. `width` 0, or an indent too
// large for the width, returns `text` unchanged.
std::string multiLines(std::string_view text, int indent, int width, std::string_view suffix);

// Turns the escapes \u0026, \u003c and \u003e (lower-case hex only) back
// into "&", "<" and ">".
std::string decodeEscapeText(std::string_view text);

}  // namespace ferrowire::console
