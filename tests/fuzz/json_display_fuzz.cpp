// The JSON display. The first two bytes choose the width and the indent,
// then come the text, a NUL and the key colour / line suffix.
#include "console/json_display.h"
#include "fuzz_target.h"

namespace ferrowire::fuzz {

int FuzzJsonDisplay(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int width = data[0];
  int indent = data[1] % 128;
  std::vector<std::string_view> parts = SplitInput(data + 2, size - 2, 2);
  std::string_view text = parts[0];
  std::string_view extra = parts.size() > 1 ? parts[1].substr(0, 16) : std::string_view();

  std::string coloured = console::ColorJSON(text, extra, width);
  FUZZ_CHECK(!coloured.empty() && coloured.back() == '\n');
  (void)console::PlainJSON(text, width);
  std::string cut = console::multiLines(text, indent, width, extra);
  if (width == 0) FUZZ_CHECK(cut == text);
  (void)console::decodeEscapeText(text);
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzJsonDisplay)
