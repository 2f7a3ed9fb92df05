/*
 * Feeds texts to RecordSplitter and compares the records, or the error, it gives. The helper
 * splitAll plays a file reader: it passes the text in pieces, keeps what the splitter did not use
 * and offers it again with the next piece. Running the same case with several piece sizes shows
 * that the result does not depend on where a read happens to end.
 */
#include "table/delimited_records.h"

#include <gtest/gtest.h>

namespace table {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Splits the whole text, fed in pieces of `step` bytes as a file read would.
base::Result<Records> splitAll(std::string_view text, char delimiter, size_t step = SIZE_MAX, Limits limits = {}) {
  RecordSplitter splitter(delimiter, limits);
  Records records;
  auto keep = [&](Fields fields) {
    // The fields are copied into strings, because the text they came from is erased from the
    // buffer before the next piece.
    records.emplace_back(fields.begin(), fields.end());
    return true;
  };
  std::string held;
  size_t fed = 0;
  int64_t heldAt = 0;
  // Also runs once for an empty text: nothing is added, the end is reached at once and the
  // splitter still gets its final call.
  for (;;) {
    size_t n = std::min(step, text.size() - fed);
    held.append(text.substr(fed, n));
    fed += n;
    bool atEnd = fed == text.size();
    base::Result<size_t> used = splitter.split(held, heldAt, atEnd, keep);
    if (!used) return used.failure();
    if (atEnd) return records;
    // The unused tail is an unfinished record and stays in front of the next piece. heldAt moves
    // by the same amount, so it remains the offset of the buffer's first byte in the whole text,
    // and errors name that place whatever the step.
    held.erase(0, *used);
    heldAt += int64_t(*used);
  }
}

TEST(RecordSplitter, QuotingLineEndsCommentsAndBlanks) {
  struct Case {
    const char* name;
    std::string text;
    char delimiter;
    Records want;
  };
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"no last line feed", "1,2", ',', {{"1", "2"}}},
      {"empty fields", ",\n,x,\n", ',', {{"", ""}, {"", "x", ""}}},
      {"quoted delimiter and doubled quotes", "\"a,b\",\"say \"\"hi\"\"\"\n", ',', {{"a,b", "say \"hi\""}}},
      {"quoted line breaks", "\"one\ntwo\",3\r\n\"x\r\ny\",4\n", ',', {{"one\ntwo", "3"}, {"x\r\ny", "4"}}},
      {"quoted crlf record end", "\"a\"\r\n\"b\"\r\n", ',', {{"a"}, {"b"}}},
      {"quote inside a plain field", "5\",6\n", ',', {{"5\"", "6"}}},
      {"unclosed quote at the end", "\"abc,d\n", ',', {{"abc,d\n"}}},
      {"comments and blank lines", "# made by run 4\n\n\r\na;b\n#x;y\n1;2\n", ';', {{"a", "b"}, {"1", "2"}}},
      {"tab", "a\tb\n1\t\t2\n", '\t', {{"a", "b"}, {"1", "", "2"}}},
      {"a hash inside a record is data", "1,#2\n", ',', {{"1", "#2"}}},
  };
  for (const Case& c : cases) {
    // Steps of one byte put a cut at every possible place, such as between CR and LF or between
    // the two halves of a doubled quote.
    for (size_t step : {size_t(1), size_t(3), SIZE_MAX}) {
      base::Result<Records> got = splitAll(c.text, c.delimiter, step);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name << " in pieces of " << step;
    }
  }
}

TEST(RecordSplitter, RefusesRecordsOverTheLimits) {
  // At most 16 bytes and 3 columns to a record. After "1,2\n", which takes 4 bytes, the refused
  // record starts at byte 4. The quoted case has two lines of 11 bytes each, yet is refused, since
  // the limit counts the whole record across its line breaks.
  Limits limits{16, 3};
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"long plain line", "1,2\n" + std::string(17, 'x') + "\n", "a line longer than 16 bytes at byte 4"},
      {"long unfinished line", std::string(40, 'x'), "a line longer than 16 bytes at byte 0"},
      {"long quoted record", "\"" + std::string(10, 'a') + "\n" + std::string(10, 'b') + "\"\n",
       "a line longer than 16 bytes at byte 0"},
      {"too many columns", "1,2\n1,2,3,4\n", "more than 3 columns at byte 4"},
      {"too many quoted columns", "\"1\",2,3,4\n", "more than 3 columns at byte 0"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(5), SIZE_MAX}) {
      base::Result<Records> got = splitAll(c.text, ',', step, limits);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
      EXPECT_EQ(got.code(), kBadContent);
    }
  }
}

TEST(RecordSplitter, TellsWhetherAnyRecordWasQuoted) {
  RecordSplitter plain(',', {}), quoted(',', {});
  auto ignore = [](Fields) { return true; };
  // Quotes inside a comment line don't count as a quoted record.
  ASSERT_TRUE(plain.split("# a \"comment\"\n1,2\n", 0, true, ignore).ok());
  ASSERT_TRUE(quoted.split("1,\"2\"\n", 0, true, ignore).ok());
  EXPECT_FALSE(plain.sawQuote());
  EXPECT_TRUE(quoted.sawQuote());
}

TEST(RecordSplitter, SplitsOnlyTheFirstFieldsAskedFor) {
  RecordSplitter splitter(',', {});
  // Fields beyond the second are left out, so "a,b,c,d" gives a and b; a shorter record such as
  // "1" keeps the fields it has.
  splitter.splitOnlyFirst(2);
  Records records;
  auto keep = [&](Fields fields) {
    records.emplace_back(fields.begin(), fields.end());
    return true;
  };
  base::Result<size_t> used = splitter.split("a,b,c,d\n1\n5,6\r\n", 0, true, keep);
  ASSERT_TRUE(used.ok()) << used.error();
  EXPECT_EQ(records, (Records{{"a", "b"}, {"1"}, {"5", "6"}}));

  // A line that may be too wide is still split whole, and refused.
  RecordSplitter narrow(',', {1 << 20, 3});
  // Asking for one field must not hide the column limit: "1,2,3,4" has four columns against a
  // limit of three.
  narrow.splitOnlyFirst(1);
  base::Result<size_t> wide = narrow.split("1,2\n1,2,3,4\n", 0, true, keep);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "more than 3 columns at byte 4");
}

}  // namespace
}  // namespace table
