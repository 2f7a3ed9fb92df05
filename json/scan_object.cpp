#include "json/scan_object.h"

#include <optional>

#include "json/byte_source.h"
#include "json/number_parse.h"

namespace json {

namespace {

// The walk itself; false on any fault.
bool walk(std::string_view body, const TokenFn& onToken) {
  ByteSource src(body);
  EventReader reader(src);
  bool first = true;
  for (;;) {
    Event e = reader.next();
    if (e == Event::End) break;
    if (e == Event::Error) return false;
    // The top-level value must be an object or null; anything else fails
    // whatever follows it.
    if (first && e != Event::BeginObject && e != Event::Null) return false;
    first = false;
    double number = 0;
    if (e == Event::Number) {
      std::optional<double> d = parseNumber(reader.text());
      if (!d) return false;
      number = *d;
    }
    // The reader counts a container it just opened; its token stands outside it.
    std::size_t depth = reader.depth();
    if (e == Event::BeginObject || e == Event::BeginArray) --depth;
    onToken(Token{e, reader.text(), number, depth});
  }
  return reader.onlyWhitespaceRemains();
}

}  // namespace

base::Status scanObject(std::string_view body, const TokenFn& onToken) {
  if (!walk(body, onToken)) return base::fail("invalid JSON");
  return {};
}

}  // namespace json
