#include "json/decode_record.h"

#include "json/event_reader.h"
#include "json/key_match.h"
#include "json/number_parse.h"

namespace json {
namespace {

const Field* findField(std::string_view key, std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (keysMatchFolded(key, f.key)) return &f;
  }
  return nullptr;
}

bool storeNumber(Event e, const std::string& text, std::optional<double>& out) {
  if (e == Event::Null) {
    out.reset();
    return true;
  }
  if (e != Event::Number) return false;
  std::optional<double> d = parseNumber(text);
  if (!d) return false;
  out = *d;
  return true;
}

bool storeText(Event e, std::string& text, std::string& out) {
  if (e == Event::Null) return true;
  if (e != Event::String) return false;
  out = std::move(text);
  return true;
}

bool store(Event e, std::string& text, const Field& field) {
  if (auto* number = std::get_if<std::optional<double>*>(&field.target)) {
    return storeNumber(e, text, **number);
  }
  return storeText(e, text, *std::get<std::string*>(field.target));
}

// Reads past a member value nobody wants; the reader still checks it.
bool skipValue(Event first, EventReader& reader) {
  if (first == Event::Error) return false;
  if (first != Event::BeginObject && first != Event::BeginArray) return true;
  std::size_t depth = reader.depth();
  while (reader.depth() >= depth) {
    if (reader.next() == Event::Error) return false;
  }
  return true;
}

bool readMembers(EventReader& reader, std::span<const Field> fields) {
  for (;;) {
    Event e = reader.next();
    if (e == Event::EndObject) return true;
    if (e != Event::Key) return false;
    const Field* field = findField(reader.text(), fields);
    Event v = reader.next();
    bool ok = field ? store(v, reader.text(), *field) : skipValue(v, reader);
    if (!ok) return false;
  }
}

}  // namespace

base::Status decodeRecord(const ReadFn& read, std::span<const Field> fields) {
  ByteSource src(read, kMaxRecordBytes);
  EventReader reader(src);
  Event first = reader.next();
  if (first == Event::Null) return {};
  if (first != Event::BeginObject || !readMembers(reader, fields)) return base::fail("invalid JSON");
  return {};
}

}  // namespace json
