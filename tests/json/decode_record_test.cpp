/*
 * Checks json::decodeRecord, which pulls a JSON body through a read callback and stores the
 * members it knows into variables the caller lists. Feed plays the callback for a finite body and
 * Endless for one that never stops; both count what they hand out, so a test can tell how far the
 * decoder read as well as what it answered. Record holds the target variables, and decode() joins
 * a Feed to a Record. One table runs in several chunk sizes; later tests pin key preference, early
 * stopping, read failures and the limits on bytes and nesting.
 */
#include "json/decode_record.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/json/small_stack.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";
// Case folding turns these two into s and k, so keys holding them match ASCII field names. They
// take two and three bytes where the ASCII letter takes one, so a matching key can be longer than
// the name it matches.
const std::string kLongS = "\xC5\xBF";       // U+017F
const std::string kKelvin = "\xE2\x84\xAA";  // U+212A

// Hands out a body at most `chunk` bytes per call, then `atEnd` (0 for a
// proper end, -1 for a read failure). Counts what it gave away.
struct Feed {
  std::string body;
  // Must stay above zero: a chunk of 0 would make a call return 0 with body left, which reads as
  // the end.
  std::size_t chunk = 4096;
  ssize_t atEnd = 0;
  std::size_t pos = 0;
  // Stays 0 when the decoder stopped by itself, and goes past 1 if it asks again after the end or
  // a failure.
  int callsAtEnd = 0;

  ssize_t operator()(char* buf, std::size_t n) {
    if (pos == body.size()) {
      ++callsAtEnd;
      return atEnd;
    }
    // Given enough room, a body of 5 bytes with chunk 2 comes as 2, 2 and 1.
    std::size_t k = std::min({n, chunk, body.size() - pos});
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return static_cast<ssize_t>(k);
  }
};

// The fields of a timing update and of a rename, plus a text field whose
// key holds a k.
struct Record {
  std::optional<double> searchTime;
  std::optional<double> totalTime;
  // Starts non-empty so that text left alone differs from text set to "".
  std::string name = "keep";
  std::string track;

  // The entries point into this Record, so it must stay in place and alive while the array is in
  // use.
  std::array<json::Field, 4> fields() {
    return {{{"search_time", &searchTime},
             {"total_time", &totalTime},
             {"name", &name},
             {"track", &track}}};
  }
};

// std::ref keeps the reads on the caller's Feed, whose pos and callsAtEnd the tests look at
// afterwards.
bool decode(Feed& feed, Record& rec) {
  auto fields = rec.fields();
  return json::decodeRecord(std::ref(feed), fields).ok();
}

struct Case {
  std::string body;
  bool ok;
  std::optional<double> searchTime = {};
  std::optional<double> totalTime = {};
  std::string name = "keep";
  std::string track = "";
};

// The rows use the strings above, which must stay defined earlier in this file to be ready when
// the table is built. 1e400 passes in a skipped member but fails in search_time: only a number
// that gets stored has to fit a double. The row with a raw NUL gives its length, 13, because a
// plain literal would end at the NUL.
const Case kCases[] = {
    // top level
    {.body = "null", .ok = true},
    {.body = " \n null", .ok = true},
    {.body = "null, then anything", .ok = true},
    {.body = "nullnull", .ok = true},
    {.body = "{}", .ok = true},
    {.body = "", .ok = false},
    {.body = " \t\r\n", .ok = false},
    {.body = "[]", .ok = false},
    {.body = "[{\"name\":\"x\"}]", .ok = false},
    {.body = "1", .ok = false},
    {.body = "\"name\"", .ok = false},
    {.body = "true", .ok = false},
    {.body = "false", .ok = false},
    {.body = "nul", .ok = false},
    {.body = "nulL", .ok = false},
    {.body = "\xEF\xBB\xBF{}", .ok = false},
    // stored fields; what follows the object is never looked at
    {.body = R"({"search_time":1.5,"total_time":3})", .ok = true, .searchTime = 1.5, .totalTime = 3},
    {.body = R"({"search_time":1,"total_time":2}garbage)", .ok = true, .searchTime = 1, .totalTime = 2},
    {.body = "{\"name\":\"a\"} {\x01\xFF", .ok = true, .name = "a"},
    {.body = R"( { "total_time" : -2.5e1 , "name" : "run 1" } )", .ok = true, .totalTime = -25, .name = "run 1"},
    {.body = R"({"search_time":0,"total_time":-0})", .ok = true, .searchTime = 0.0, .totalTime = -0.0},
    {.body = R"({"search_time":1e-400})", .ok = true, .searchTime = 0.0},
    {.body = R"({"name":"a\u00e9\ud83d","track":"\ud83d\ude00"})", .ok = true,
     .name = "a\xC3\xA9" + kReplacement, .track = "\xF0\x9F\x98\x80"},
    {.body = "{\"name\":\"\xC0\xAF\"}", .ok = true, .name = kReplacement + kReplacement},
    {.body = R"({"name":""})", .ok = true, .name = ""},
    // key matching
    {.body = R"({"SEARCH_TIME":4})", .ok = true, .searchTime = 4},
    {.body = R"({"Search_Time":4,"TOTAL_time":5,"NaMe":"n","TRACK":"t"})", .ok = true,
     .searchTime = 4, .totalTime = 5, .name = "n", .track = "t"},
    {.body = "{\"" + kLongS + "earch_time\":4}", .ok = true, .searchTime = 4},
    {.body = R"({"\u017fEARCH_TIME":4})", .ok = true, .searchTime = 4},
    {.body = "{\"trac" + kKelvin + "\":\"x\"}", .ok = true, .track = "x"},
    {.body = "{\"" + kKelvin + "\":1,\"n" + kLongS + "me\":\"x\",\"" + kLongS + "\":2}", .ok = true},
    {.body = "{\"tr" + kKelvin + "ck\":\"x\"}", .ok = true},
    {.body = R"({"search\u005ftime":6})", .ok = true, .searchTime = 6},
    {.body = R"({"searchtime":1,"search_time ":2,"search_tim":3,"search_times":4})", .ok = true},
    {.body = "{\"search_tim\xC3\xA9\":1}", .ok = true},
    {.body = R"({"name\u0000":"x"})", .ok = true},
    {.body = std::string("{\"name\0\":\"x\"}", 13), .ok = false},  // raw NUL in a key
    // repeated keys: the last one wins; null empties a number, keeps text
    {.body = R"({"search_time":1,"SEARCH_TIME":2})", .ok = true, .searchTime = 2},
    {.body = R"({"search_time":1,"search_time":null})", .ok = true},
    {.body = R"({"total_time":null,"total_time":8})", .ok = true, .totalTime = 8},
    {.body = R"({"name":null})", .ok = true},
    {.body = R"({"name":"a","Name":"b"})", .ok = true, .name = "b"},
    {.body = R"({"name":"a","name":null})", .ok = true, .name = "a"},
    // members of no field are skipped but still checked
    {.body = R"({"other":{"a":[1,{"b":null}],"c":"}]"},"search_time":7})", .ok = true, .searchTime = 7},
    {.body = R"({"other":[[[]]],"x":true,"y":"s","z":null,"total_time":1})", .ok = true, .totalTime = 1},
    {.body = R"({"other":1e400,"search_time":1})", .ok = true, .searchTime = 1},
    {.body = R"({"other":[1 2]})", .ok = false},
    {.body = R"({"other":{"a":tru}})", .ok = false},
    {.body = R"({"other":{"a":1})", .ok = false},
    {.body = R"({"other":"\q"})", .ok = false},
    {.body = R"({"other":01})", .ok = false},
    // wrong kinds
    {.body = R"({"search_time":"1"})", .ok = false},
    {.body = R"({"search_time":true})", .ok = false},
    {.body = R"({"search_time":{}})", .ok = false},
    {.body = R"({"search_time":[1]})", .ok = false},
    {.body = R"({"Search_time":"1"})", .ok = false},
    {.body = R"({"name":1})", .ok = false},
    {.body = R"({"name":false})", .ok = false},
    {.body = R"({"name":["x"]})", .ok = false},
    {.body = R"({"name":{"x":"y"}})", .ok = false},
    {.body = R"({"search_time":1e400})", .ok = false},
    {.body = R"({"total_time":-1.8e308})", .ok = false},
    // syntax and truncation
    {.body = "{", .ok = false},
    {.body = R"({"search_time")", .ok = false},
    {.body = R"({"search_time":)", .ok = false},
    {.body = R"({"search_time":1)", .ok = false},
    {.body = R"({"search_time":1,)", .ok = false},
    {.body = R"({"name":"abc)", .ok = false},
    {.body = R"({"name":"abc\)", .ok = false},
    {.body = R"({"name":"\u00)", .ok = false},
    {.body = R"({"search_time":1,})", .ok = false},
    {.body = R"({"search_time":1 "total_time":2})", .ok = false},
    {.body = R"({"search_time":01})", .ok = false},
    {.body = R"({"search_time":.5})", .ok = false},
    {.body = R"({"search_time":1.})", .ok = false},
    {.body = R"({"search_time":-})", .ok = false},
    {.body = R"({"search_time":NaN})", .ok = false},
    {.body = R"({search_time:1})", .ok = false},
    {.body = R"({"search_time":1])", .ok = false},
    {.body = "{\"name\":\"a\tb\"}", .ok = false},
};

// Chunk 1 cuts inside every longer token, escape and UTF-8 sequence, the next sizes put the cuts
// elsewhere, and 4096 offers each body whole. The outcome must not depend on it.
TEST(DecodeRecord, TableInEveryChunking) {
  for (std::size_t chunk : std::initializer_list<std::size_t>{1, 2, 3, 7, 4096}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " body [" + c.body + "]");
      Feed feed{.body = c.body, .chunk = chunk};
      Record rec;
      ASSERT_EQ(decode(feed, rec), c.ok);
      if (!c.ok) continue;
      EXPECT_EQ(rec.searchTime, c.searchTime);
      EXPECT_EQ(rec.totalTime, c.totalTime);
      // 0.0 == -0.0 holds, so the comparison above can't see a lost minus; the sign bit can. Both
      // sides must hold a value before they are dereferenced.
      if (rec.totalTime && c.totalTime) {
        EXPECT_EQ(std::signbit(*rec.totalTime), std::signbit(*c.totalTime));
      }
      EXPECT_EQ(rec.name, c.name);
      EXPECT_EQ(rec.track, c.track);
    }
  }
}

// With two fields that differ only in case, a key goes to the field it equals byte for byte, else
// to the first one declared. In the last row "name" goes to lower, and "Name", which equals
// neither, goes to upper.
TEST(DecodeRecord, ExactKeyBeatsEarlierLooseMatch) {
  struct KeyCase {
    const char* body;
    const char* upper;
    const char* lower;
  };
  const KeyCase cases[] = {
      {R"({"name":"x"})", "", "x"},
      {R"({"NAME":"x"})", "x", ""},
      {R"({"nAmE":"x"})", "x", ""},  // loose: the first declared field
      {R"({"name":"x","Name":"y"})", "y", "x"},
  };
  for (const KeyCase& c : cases) {
    std::string upper, lower;
    const json::Field fields[] = {{"NAME", &upper}, {"name", &lower}};
    Feed feed{.body = c.body};
    ASSERT_TRUE(json::decodeRecord(std::ref(feed), fields).ok()) << c.body;
    EXPECT_EQ(upper, c.upper) << c.body;
    EXPECT_EQ(lower, c.lower) << c.body;
  }
}

TEST(DecodeRecord, StopsReadingOnceTheValueIsComplete) {
  struct StopCase {
    std::string value;
    bool ok;
  };
  const StopCase cases[] = {
      {"null", true},
      {R"({"search_time":1,"total_time":2})", true},
      {R"({"other":[{}]})", true},
      {R"({"name":1})", false},  // a wrong kind ends it early too
  };
  for (const StopCase& c : cases) {
    for (std::size_t chunk : std::initializer_list<std::size_t>{1, 3}) {
      // After the value the stream would fail, and then it only has junk.
      Feed feed{.body = c.value + " trailing", .chunk = chunk};
      Record rec;
      EXPECT_EQ(decode(feed, rec), c.ok) << c.value;
      // With one byte per read the stop is exact. For {"name":1} that is the closing brace, the
      // 10th byte, since only there is the number known to be over.
      if (chunk == 1) {
        EXPECT_EQ(feed.pos, c.value.size()) << c.value;
      }
      // The read that brings the last byte of the value can carry at most chunk - 1 more: null in
      // chunks of 3 takes two reads and 6 bytes, which is 4 + 2.
      EXPECT_LE(feed.pos, c.value.size() + chunk - 1) << c.value;
      EXPECT_EQ(feed.callsAtEnd, 0);
    }
  }
  // A failing read after the value is never reached.
  Feed failing{.body = "{\"name\":\"a\"}", .chunk = 1, .atEnd = -1};
  Record rec;
  EXPECT_TRUE(decode(failing, rec));
  EXPECT_EQ(rec.name, "a");
}

// Each prefix stops before its value is complete, so the decoder has to ask for more and gets -1.
// The 12 counts as unfinished too, since further digits could follow.
TEST(DecodeRecord, ReadFailureIsAFailure) {
  const char* prefixes[] = {"", "  ", "{", R"({"name":"ab)", R"({"search_time":12)", "nu"};
  for (const char* p : prefixes) {
    Feed feed{.body = p, .chunk = 2, .atEnd = -1};
    Record rec;
    EXPECT_FALSE(decode(feed, rec)) << p;
    EXPECT_EQ(feed.callsAtEnd, 1) << p;  // and it isn't retried
  }
}

// An endless stream: a prefix, then one byte repeated forever.
struct Endless {
  std::string prefix;
  char fill;
  std::size_t given = 0;
  // Fills the whole buffer on each call and never reports an end, so the decoder has to stop by
  // itself. With a 9-byte prefix and n = 4 the calls give 4 prefix bytes, 4 more, then 1 and 3
  // fill bytes.
  ssize_t operator()(char* buf, std::size_t n) {
    std::size_t fromPrefix = given < prefix.size() ? std::min(n, prefix.size() - given) : 0;
    // Past the prefix, data() + given is no longer a valid pointer, so it is not formed.
    if (fromPrefix > 0) std::memcpy(buf, prefix.data() + given, fromPrefix);
    std::memset(buf + fromPrefix, fill, n - fromPrefix);
    given += n;
    return static_cast<ssize_t>(n);
  }
};

TEST(DecodeRecord, HostileStreamsEndWithBoundedIntake) {
  struct HostileCase {
    std::string prefix;
    char fill;
    // Upper bound on the bytes taken before the decoder gives up. The nesting row needs its
    // 10000th bracket, byte 10009 of the stream, to go past the limit of 10000 levels, so one
    // chunk of 4096 can't be enough there.
    std::size_t maxTaken;
  };
  const HostileCase cases[] = {
      {"", ' ', json::kMaxRecordBytes},
      {R"({"name":")", 'a', json::kMaxRecordBytes},
      {R"({"other":[1)", '0', json::kMaxRecordBytes},
      {"{", ' ', json::kMaxRecordBytes},
      // too deep fails at once, long before the byte limit
      {R"({"other":)", '[', 4096 * 4},
      {R"({"name":)", '[', 4096},  // wrong kind: the first chunk is enough
  };
  for (const HostileCase& c : cases) {
    Endless stream{.prefix = c.prefix, .fill = c.fill};
    Record rec;
    auto fields = rec.fields();
    EXPECT_FALSE(json::decodeRecord(std::ref(stream), fields).ok()) << c.prefix << c.fill;
    EXPECT_LE(stream.given, c.maxTaken) << c.prefix << c.fill;
  }
}

TEST(DecodeRecord, ValueOfExactlyTheByteLimitFits) {
  const std::string head = R"({"name":")", tail = R"("})";
  // Leaves room for the 9 bytes of head and 2 of tail, so the body is exactly kMaxRecordBytes
  // long.
  const std::size_t fill = json::kMaxRecordBytes - head.size() - tail.size();
  Feed fits{.body = head + std::string(fill, 'x') + tail};
  Record rec;
  ASSERT_TRUE(decode(fits, rec));
  EXPECT_EQ(rec.name.size(), fill);

  Feed over{.body = head + std::string(fill + 1, 'x') + tail};
  EXPECT_FALSE(decode(over, rec));
  // The body is one byte too long, so the decoder takes all it may and gives up without seeing the
  // last brace.
  EXPECT_EQ(over.pos, json::kMaxRecordBytes);
}

TEST(DecodeRecord, TenThousandLevelsOnSmallStack) {
  // The outer object is one level of the 10000.
  const std::string deep = "{\"other\":" + nestedArrays(9999) + ",\"search_time\":3}";
  const std::string tooDeep = "{\"other\":" + nestedArrays(10000) + ",\"search_time\":3}";
  // Each starts as the opposite of the expected answer, so a lambda that never ran can't look like
  // a pass.
  bool deepOk = false, tooDeepOk = true;
  std::optional<double> searchTime;
  runOnSmallStack([&] {
    Record rec;
    Feed feed{.body = deep, .chunk = 1};
    deepOk = decode(feed, rec);
    // Comes from a member behind the nested arrays, which shows that the decoder found its way
    // back to the outer object.
    searchTime = rec.searchTime;
    Record rec2;
    Feed feed2{.body = tooDeep, .chunk = 1};
    tooDeepOk = decode(feed2, rec2);
  });
  EXPECT_TRUE(deepOk);
  EXPECT_EQ(searchTime, 3.0);
  EXPECT_FALSE(tooDeepOk);
}

}  // namespace
