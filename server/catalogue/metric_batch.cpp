/*
 * Decodes a posted batch of metric points from a JSON stream into columns, stopping at the first
 * fault with a text that says where it is. Control goes down with the nesting: run() reads the
 * outer object, readMetrics() the list, readColumn() one key's object and readNumbers() one list
 * of numbers. They share a single event reader, so each must consume exactly its own value before
 * returning. A column joins the batch only after its key and lengths have been checked.
 */
#include "server/catalogue/metric_batch.h"

#include <cmath>
#include <optional>

#include "json/event_reader.h"
#include "json/number_parse.h"
#include "server/catalogue/name_text.h"
#include "text/utf8.h"

namespace server::catalogue {

std::string metricKeyFault(std::string_view key) {
  if (key.empty()) return "empty";
  if (key.size() > kMaxMetricKeyBytes) return "over 250 bytes";
  if (!text::utf8::isValid(key) || key.find(text::utf8::kReplacement) != std::string_view::npos) return "not UTF-8";
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    // C0 controls, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F).
    bool c1 = c == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) return "holds a control character";
  }
  // Comes after the control characters, so a key that starts with a tab is reported for the tab
  // and not for a blank.
  if (trimUnicodeSpace(key).size() != key.size()) return "has leading or trailing blanks";
  return {};
}

namespace {

enum class Column { Step, Value, Time };

// One pass over the event stream; the first fault ends it.
class BatchDecoder {
 public:
  explicit BatchDecoder(json::ByteSource& src) : in_(src) {}

  base::Result<MetricBatch> run() {
    json::Event e = in_.next();
    if (e == json::Event::Error) return invalid();
    if (e != json::Event::BeginObject) return fault("body: not a JSON object");
    bool sawMetrics = false;
    for (;;) {
      e = in_.next();
      if (e == json::Event::EndObject) break;
      if (e != json::Event::Key) return invalid();
      if (in_.text() == "metrics") {
        sawMetrics = true;
        // A repeated "metrics" member adds its columns to the same batch and counts towards the
        // same limit.
        if (base::Status read = readMetrics(); !read.ok()) return read.failure();
      } else if (!in_.skipValue(in_.next())) {
        return invalid();
      }
    }
    // Anything but whitespace after the closing brace makes the whole body invalid, even though
    // the batch has been read by then.
    if (in_.next() != json::Event::End || !in_.onlyWhitespaceRemains()) return invalid();
    if (!sawMetrics) return fault("metrics: missing");
    return std::move(batch_);
  }

 private:
  static base::Failure fault(std::string text) { return base::fail(std::move(text)); }
  static base::Failure invalid() { return fault("Invalid JSON"); }

  base::Status readMetrics() {
    json::Event e = in_.next();
    if (e == json::Event::Error) return invalid();
    if (e != json::Event::BeginArray) return fault("metrics: not a list");
    for (std::size_t i = 0;; ++i) {
      e = in_.next();
      if (e == json::Event::EndArray) return {};
      if (e == json::Event::Error) return invalid();
      std::string where = "metrics[" + std::to_string(i) + "]";
      if (e != json::Event::BeginObject) return fault(where + ": not an object");
      if (base::Status read = readColumn(where); !read.ok()) return read;
    }
  }

  // Members may come in any order, so missing ones and unequal lengths are judged only once the
  // object has ended. A member sent twice counts with its last list or text.
  base::Status readColumn(const std::string& where) {
    MetricColumn col;
    bool hasKey = false, hasSteps = false, hasValues = false, hasTimes = false;
    for (;;) {
      json::Event e = in_.next();
      if (e == json::Event::EndObject) break;
      if (e != json::Event::Key) return invalid();
      std::string member = in_.text();
      base::Status read;
      if (member == "key") {
        e = in_.next();
        if (e == json::Event::Error) return invalid();
        if (e != json::Event::String) return fault(where + ".key: not a text");
        col.key = std::move(in_.text());
        hasKey = true;
      } else if (member == "step") {
        read = readNumbers(where + ".step", Column::Step, col);
        hasSteps = true;
      } else if (member == "value") {
        read = readNumbers(where + ".value", Column::Value, col);
        hasValues = true;
      } else if (member == "time") {
        read = readNumbers(where + ".time", Column::Time, col);
        // Judged by content: null and an empty list both mean that no times were sent, and the
        // length check then leaves them out.
        hasTimes = !col.times.empty();
      } else if (!in_.skipValue(in_.next())) {
        return invalid();
      }
      if (!read.ok()) return read;
    }
    if (!hasKey) return fault(where + ".key: missing");
    if (std::string why = metricKeyFault(col.key); !why.empty()) return fault(where + ".key: " + why);
    if (!hasSteps) return fault(where + ".step: missing");
    if (!hasValues) return fault(where + ".value: missing");
    std::size_t n = col.steps.size();
    // Three steps with two values fail as "metrics[0]: columns of unequal length (3 steps, 2
    // values)".
    if (col.values.size() != n || (hasTimes && col.times.size() != n))
      return fault(where + ": columns of unequal length (" + std::to_string(n) + " steps, " +
                   std::to_string(col.values.size()) + " values" +
                   (hasTimes ? ", " + std::to_string(col.times.size()) + " times)" : ")"));
    // Added only for a finished column, so while a list is being read, `points` covers the earlier
    // columns alone and each point counts once, not once per list.
    batch_.points += n;
    batch_.columns.push_back(std::move(col));
    return {};
  }

  // A list of numbers into one column; "time" may also be null (none sent).
  base::Status readNumbers(const std::string& where, Column which, MetricColumn& col) {
    json::Event e = in_.next();
    if (e == json::Event::Error) return invalid();
    if (which == Column::Time && e == json::Event::Null) return {};
    if (e != json::Event::BeginArray) return fault(where + ": not a list");
    // Exactly one of the two pointers is set, and it picks the checks applied to each number
    // below.
    std::vector<int64_t>* steps = which == Column::Step ? &col.steps : nullptr;
    std::vector<double>* numbers = which == Column::Value ? &col.values : which == Column::Time ? &col.times : nullptr;
    if (steps) steps->clear();
    if (numbers) numbers->clear();
    for (std::size_t j = 0;; ++j) {
      e = in_.next();
      if (e == json::Event::EndArray) return {};
      if (e == json::Event::Error) return invalid();
      // Bounded before it is stored, so a huge list is refused early.
      if (batch_.points + j >= kMaxBatchPoints) return fault("metrics: more than 1,000,000 points in one batch");
      std::string at = where + "[" + std::to_string(j) + "]";
      if (e != json::Event::Number) return fault(at + ": not a number");
      std::optional<double> v = json::parseNumber(in_.text());
      if (steps) {
        if (v && *v < 0) return fault(at + ": negative step");
        // The limit itself is refused because larger integers can round to it: 9007199254740993
        // parses as 2^53. The largest step taken is 9007199254740991.
        if (!v || *v >= static_cast<double>(kStepLimit)) return fault(at + ": step of 2^53 or more");
        if (std::floor(*v) != *v) return fault(at + ": fractional step");
        // The cast is exact after the checks above: 1e3 is stored as 1000, while -1.5 has failed
        // as negative and 2.5 as fractional.
        steps->push_back(static_cast<int64_t>(*v));
      } else {
        if (!v) return fault(at + ": not a finite number");
        numbers->push_back(*v);
      }
    }
  }

  json::EventReader in_;
  MetricBatch batch_;
};

}  // namespace

// A decoder serves one run, as run() moves the batch out of it.
base::Result<MetricBatch> decodeMetricBatch(json::ByteSource& src) { return BatchDecoder(src).run(); }

}  // namespace server::catalogue
