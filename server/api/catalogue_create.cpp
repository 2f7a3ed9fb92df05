// POST .../create: the creation for scripts. The configuration comes as an
// object or as a text; a name may be given, and "new" makes a fresh run of
// a text that exists; the answer says whether the run existed.
#include <optional>

#include "http/error_answer.h"
#include "json/byte_source.h"
#include "json/event_reader.h"
#include "json/writer.h"
#include "server/api/answers.h"
#include "server/api/creation.h"
#include "server/api/record_answer.h"
#include "server/api/record_routes.h"
#include "server/api/request_text.h"
#include "server/catalogue/name_text.h"
#include "sys/fs.h"

namespace server::api {
namespace {

// Quotation mark, backslash and control bytes escaped; every other byte,
// UTF-8 included, as it is.
void appendCompactString(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, since plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative,
    // fall under 0x20 and be escaped.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The rest of a value begun by `first`, as compact JSON text: members in
// the order given, no blanks, numbers as written.
bool appendCompactValue(json::EventReader& in, json::Event first, std::string& out) {
  auto opens = [](json::Event ev) { return ev == json::Event::BeginObject || ev == json::Event::BeginArray; };
  // When `first` opens an object or array, the depth counts that level already, so one is taken
  // off. The value is complete when the depth is back at `outer`; for a plain value that holds at
  // once, after a single event.
  const std::size_t outer = in.depth() - (opens(first) ? 1 : 0);
  json::Event e = first;
  for (;;) {
    // The last byte written decides the comma, so no stack is needed. In {"a":[1,2]} the key
    // follows '{', the array ':' and the 1 '[', all without one; the 2 follows a digit and gets
    // one. A string that ends in '{' doesn't mislead, because its closing quote comes last. `out`
    // must be empty at the start, or the value would begin with a comma.
    bool needsComma = !out.empty() && out.back() != '[' && out.back() != '{' && out.back() != ':';
    switch (e) {
      case json::Event::BeginObject:
      case json::Event::BeginArray:
        if (needsComma) out += ',';
        out += e == json::Event::BeginObject ? '{' : '[';
        break;
      case json::Event::EndObject: out += '}'; break;
      case json::Event::EndArray: out += ']'; break;
      case json::Event::Key:
        if (needsComma) out += ',';
        appendCompactString(out, in.text());
        out += ':';
        break;
      case json::Event::String:
        if (needsComma) out += ',';
        appendCompactString(out, in.text());
        break;
      case json::Event::Number:
      case json::Event::True:
      case json::Event::False:
      case json::Event::Null:
        if (needsComma) out += ',';
        out += e == json::Event::Number ? in.text() : e == json::Event::True ? "true" : e == json::Event::False ? "false" : "null";
        break;
      // An error or an early end of the input. `out` then holds a partial text, which the caller
      // must drop.
      default: return false;
    }
    // Complete once the reader is back outside the value.
    if (in.depth() == outer) return true;
    e = in.next();
  }
}

// An unset `config` means that the member was missing, which an empty text doesn't.
struct CreateBody {
  std::optional<std::string> config;
  std::optional<std::string> name;
  bool fresh = false;
};

ApiStatus fault(std::string text) { return refuse(Refused::BadRequest, std::move(text)); }

// Takes the members in whatever order they come, and a later `config` replaces an earlier one. On
// failure `out` may be partly filled, so it is for use only after success.
ApiStatus readCreateBody(std::string_view body, CreateBody& out) {
  json::ByteSource src(body);
  json::EventReader in(src);
  const ApiStatus invalid = fault("Invalid request body: must be a JSON object");
  if (in.next() != json::Event::BeginObject) return invalid;
  for (;;) {
    json::Event e = in.next();
    if (e == json::Event::EndObject) break;
    if (e != json::Event::Key) return invalid;
    // Copied, because the reader moves on to the value before the name is compared.
    std::string member = in.text();
    e = in.next();
    if (member == "config") {
      if (e == json::Event::String) {
        out.config = std::move(in.text());
      } else if (e == json::Event::BeginObject) {
        std::string text;
        // Written back to text, so that both forms of the configuration go through the same check
        // and creation: {"a": 1.50} becomes {"a":1.50}.
        if (!appendCompactValue(in, e, text)) return invalid;
        out.config = std::move(text);
      } else if (e == json::Event::Error) {
        return invalid;
      } else {
        return fault("config: must be an object or a text");
      }
    } else if (member == "name") {
      if (e == json::Event::Error) return invalid;
      if (e != json::Event::String && e != json::Event::Null) return fault("name: must be a text");
      // A null leaves the name as it was, so null alone counts as no name given.
      if (e == json::Event::String) out.name = std::move(in.text());
    } else if (member == "new") {
      if (e == json::Event::Error) return invalid;
      if (e != json::Event::True && e != json::Event::False && e != json::Event::Null)
        return fault("new: must be true or false");
      out.fresh = e == json::Event::True;
    } else {
      // Unknown members are allowed, but their value must be consumed whole, or the keys inside it
      // would be read as members of the body.
      if (!in.skipValue(e)) return invalid;
    }
  }
  // A second value or stray text after the closing brace makes the whole body invalid.
  if (in.next() != json::Event::End || !in.onlyWhitespaceRemains()) return invalid;
  if (!out.config) return fault("config: missing");
  return {};
}

}  // namespace

void createCatalogueRun(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  std::string body;
  if (!readWholeBody(r, kMaxCreationBody, body)) {
    // Part of the body may still be unread, and on a kept connection those bytes would be taken
    // for the next request.
    w.closeAfter();
    http::writeError(w, "Failed to read request body", 400);
    return;
  }
  CreateBody request;
  if (ApiStatus read = readCreateBody(body, request); !read.ok()) {
    writeFailure(w, read.failure());
    return;
  }
  // The configuration has its own copy by now, so a large body isn't held twice during the
  // creation.
  body = std::string();
  if (ApiStatus checked = checkCreationConfig(*request.config); !checked.ok()) {
    writeFailure(w, checked.failure());
    return;
  }
  std::optional<std::string> name;
  if (request.name) {
    // The rename's rules: trimmed, then one plain directory name.
    name = catalogue::trimUnicodeSpace(*request.name);
    if (!sys::isPlainName(*name)) {
      http::writeError(w, "Invalid request body or missing name", 400);
      return;
    }
  }
  // The configuration is moved out here, so `request.config` must not be read after this call. An
  // absent name is passed on as unset.
  ApiResult<Created> created = createRun(cat, CreationRequest{std::move(*request.config), name, request.fresh});
  if (!created.ok()) {
    writeFailure(w, created.failure());
    return;
  }
  json::Writer out;
  out.beginObject();
  out.key("id");
  out.integer(created->id);
  out.key("name");
  out.string(created->name);
  out.key("existed");
  out.boolean(created->existed);
  out.endObject();
  writeRecordJson(w, r, out);
}

}  // namespace server::api
