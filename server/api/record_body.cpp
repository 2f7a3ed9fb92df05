/*
 * Reads small JSON request bodies event by event, and checks the form of date-time texts. Both
 * body readers open a SmallBody, take the outer bracket, collect texts until it closes, and then
 * require that only whitespace follows. Faults come back as 400 refusals for the caller to write,
 * and may leave part of the body unread.
 */
#include "server/api/record_body.h"

#include "json/byte_source.h"
#include "json/event_reader.h"
#include "server/api/request_text.h"
#include "text/ascii.h"

namespace server::api {
namespace {

Refusal fault(std::string text) { return refuse(Refused::BadRequest, std::move(text)); }

// A failed source is reported as an oversized body, before the JSON is blamed: a cut-off text
// would look malformed too.
Refusal invalid(const json::ByteSource& src) {
  return fault(src.failed() ? "Request body over 1 MiB" : "Invalid JSON");
}

// A small body read as JSON events, within kMaxSmallRecordBody: the one
// opening both readers below share. Kept in place, as the source and the
// reader refer to the members before them.
struct SmallBody {
  explicit SmallBody(http::Request& r) : read(bodyReader(r)), src(read, kMaxSmallRecordBody), in(src) {}
  SmallBody(const SmallBody&) = delete;
  SmallBody& operator=(const SmallBody&) = delete;

  json::ReadFn read;
  json::ByteSource src;
  json::EventReader in;
};

// Call only after the outer value has closed; it refuses a body such as ["a"] x.
bool endsCleanly(json::EventReader& in) { return in.next() == json::Event::End && in.onlyWhitespaceRemains(); }

// Checks the length first, so a position past the end gives false instead of a read out of bounds.
bool digits(std::string_view t, size_t at, size_t n) {
  if (t.size() < at + n) return false;
  for (size_t i = at; i < at + n; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Expects digits() to have passed for the same range, as it checks nothing itself.
int number(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

}  // namespace

ApiResult<std::vector<std::string>> readTextList(http::Request& r) {
  SmallBody body(r);
  json::EventReader& in = body.in;
  const json::ByteSource& src = body.src;
  json::Event e = in.next();
  if (e == json::Event::Error) return invalid(src);
  if (e != json::Event::BeginArray) return fault("body: not a list of texts");
  std::vector<std::string> out;
  for (size_t i = 0;; ++i) {
    e = in.next();
    if (e == json::Event::EndArray) break;
    if (e == json::Event::Error) return invalid(src);
    if (e != json::Event::String) return fault("[" + std::to_string(i) + "]: not a text");
    out.push_back(std::move(in.text()));
  }
  if (!endsCleanly(in)) return invalid(src);
  return out;
}

// Values are stored as they are met, so members may already be set when a later fault is returned.
// Of a repeated member the last text wins, and a later null doesn't clear it.
ApiStatus readTextObject(http::Request& r, std::span<const TextMember> members) {
  SmallBody body(r);
  json::EventReader& in = body.in;
  const json::ByteSource& src = body.src;
  json::Event e = in.next();
  if (e == json::Event::Error) return invalid(src);
  if (e != json::Event::BeginObject) return fault("body: not a JSON object");
  for (;;) {
    e = in.next();
    if (e == json::Event::EndObject) break;
    if (e != json::Event::Key) return invalid(src);
    std::string key = in.text();
    e = in.next();
    const TextMember* member = nullptr;
    for (const TextMember& m : members)
      if (m.key == key) member = &m;
    if (!member) {
      // The value's first event is already taken, so it's passed along for skipValue to know what
      // it is skipping.
      if (!in.skipValue(e)) return invalid(src);
      continue;
    }
    if (e == json::Event::Error) return invalid(src);
    if (e == json::Event::Null) continue;
    if (e != json::Event::String) return fault(key + ": not a text");
    *member->value = std::move(in.text());
  }
  if (!endsCleanly(in)) return invalid(src);
  return {};
}

bool isRfc3339(std::string_view t) {
  // full-date "T" partial-time time-offset
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
      (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
      !digits(t, 17, 2))
    return false;
  int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  // So 2000 and 2028 are leap years, and 2100 isn't.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int monthDays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1]) return false;
  // Second 60 is a leap second (section 5.7).
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return false;
  // Just past the seconds. With "2027-01-01T12:00:00.25+01:00" the fraction moves this from 19 to
  // 22, leaving "+01:00".
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  // The whole remainder must be the offset, so trailing text is refused.
  std::string_view offset = t.substr(at);
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2) && offset[3] == ':' &&
         digits(offset, 4, 2) && number(offset, 1, 2) <= 23 && number(offset, 4, 2) <= 59;
}

}  // namespace server::api
