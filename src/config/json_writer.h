// A small JSON writer that lays out text the way the configuration files
// and the hand-off file expect: members in the order written, "<", ">" and
// "&" escaped, `indent` spaces per level (0: compact, one line), empty
// arrays and objects as [] and {}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowire::config {

class JsonWriter {
 public:
  explicit JsonWriter(int indent) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();

  const std::string& Text() const { return out_; }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  int indent_;
  int depth_ = 0;
  bool afterKey_ = false;
  bool first_ = true;  // no element written yet at the current level
};

// Appends `s` as a JSON string literal. A byte that is not part of valid
// UTF-8 is written as the lone low surrogate escape \udc80-\udcff of its
// value (see JsonSource::kHandOff); valid UTF-8 is written as it is.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace ferrowire::config
