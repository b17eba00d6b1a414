// JSON decoding into both record forms. What decodes is written back out and
// must decode to the same record again.
#include "config/model.h"
#include "fuzz_target.h"

namespace ferrowire::fuzz {
namespace {

template <class Record>
void decodeBothWays(std::string_view json) {
  Record record;
  Status err = config::DecodeJson(json, record);
  if (err) {
    FUZZ_CHECK(!err->text.empty());
    return;
  }
  std::string compact = config::EncodeJson(record, 0);
  Record again;
  Status err2 = config::DecodeJson(compact, again);
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(config::EncodeJson(again, 0) == compact);
  (void)config::EncodeJson(record, 4);
}

}  // namespace

int FuzzConfigDecode(const uint8_t* data, size_t size) {
  std::string_view json = AsText(data, size);
  decodeBothWays<config::Config>(json);
  decodeBothWays<config::_Config>(json);
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzConfigDecode)
