/*
 * Decodes one JSON object from a stream straight into variables the caller owns, with no tree in
 * between. decodeRecord opens the reader, readMembers pairs each key with a field, and store
 * writes through that field's pointer. Fields are written as their members arrive, so a fault
 * later in the stream leaves the earlier ones already changed.
 */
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
  // A separate second pass, so an exact match late in the list still beats a folded match before
  // it.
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

bool readMembers(EventReader& reader, std::span<const Field> fields) {
  for (;;) {
    Event e = reader.next();
    if (e == Event::EndObject) return true;
    if (e != Event::Key) return false;
    // The field is looked up before the next event is pulled, because next() reuses the same text
    // buffer for the value.
    const Field* field = findField(reader.text(), fields);
    Event v = reader.next();
    bool ok = field ? store(v, reader.text(), *field) : reader.skipValue(v);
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
