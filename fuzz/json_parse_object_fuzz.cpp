// The whole-body JSON parse on arbitrary bytes: it must return (a tree or
// a failure) without a crash, a sanitizer report or a stack overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/parse_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Only getting an answer counts here, whichever it is.
  (void)json::parseObject(body);
  return 0;
}
