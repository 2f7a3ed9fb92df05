/*
 * Checks json::Writer, which turns a sequence of token calls into JSON text. Without arguments it
 * keeps the text for text(); given a sink and a piece size it passes the text on in pieces, and
 * flush() must follow the last token to deliver the rest. A failure, from a number JSON can't hold
 * or a sink that returns false, sticks and empties text(). The streaming tests compare the joined
 * pieces with what a plain Writer gives for the same calls.
 */
#include "json/writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string numberText(double v) {
  json::Writer w;
  w.number(v);
  EXPECT_FALSE(w.failed()) << v;
  return w.text();
}

std::string quotedText(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.text();
}

// The digits are the fewest that read back as the same double. From 1e-6 up to just below 1e21
// they are written out in full, with zeros as needed; outside that an exponent follows with its
// sign. So 1e20 has 21 digits, and the next power is 1e+21.
TEST(WriterNumber, ShortestDigitsLaidOutByMagnitude) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {12.5, "12.5"},
      {3.0, "3"},
      {-12.5, "-12.5"},
      {100, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1234.5678, "1234.5678"},
      {0.0, "0"},
      {-0.0, "-0"},
      // lower edge of the positional range
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {0.0000001, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1.5e-10, "1.5e-10"},
      {1.23e-18, "1.23e-18"},
      {-2.5e-8, "-2.5e-8"},
      // upper edge
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {2.5e25, "2.5e+25"},
      // extremes of the type
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberText(c.v), c.text) << c.text;
}

// The failing number comes after {"a":1,"b": has been written, and more calls follow it. The empty
// text at the end shows that the start was dropped and that later calls add nothing, so half a
// document can't pass for a whole one.
TEST(WriterNumber, NonFiniteFailsAndDiscardsEverything) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    json::Writer w;
    w.beginObject();
    w.key("a");
    w.integer(1);
    w.key("b");
    w.number(v);
    w.key("c");
    w.string("after");
    w.endObject();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.text(), "");
  }
}

// The two limits matter most: the largest needs 63 bits, more than a double holds exactly, and the
// smallest can't be negated within int64_t.
TEST(WriterInteger, PlainDecimal) {
  struct Case {
    int64_t v;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.integer(c.v);
    EXPECT_EQ(w.text(), c.text);
  }
}

TEST(WriterString, EscapesForHtmlAndRepairsUtf8) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", R"("\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"tab\there", R"("tab\there")"},
      {"\n\r", R"("\n\r")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // U+2027 is an ordinary character
      // valid multi-byte characters pass through
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      // sequences cut short: one replacement per byte taken
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xC3<", R"("\ufffd\u003c")"},
      // overlong forms, UTF-16 surrogates, beyond U+10FFFF
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF itself is valid
  };
  for (const Case& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.out;
}

// No call here names a comma or colon, so their places come from the Writer alone; it must also
// pick up the outer object again after a nested container closes, as before "b".
TEST(Writer, KeysEscapedAndTokensUnspaced) {
  json::Writer w;
  w.beginObject();
  w.key("a<");
  w.beginArray();
  w.integer(1);
  w.string("x");
  w.null();
  w.boolean(true);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("b");
  w.beginObject();
  w.key("c");
  w.boolean(false);
  w.key("d:");
  w.number(0.5);
  w.endObject();
  w.key("e");
  w.string("");
  w.endObject();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.text(), R"({"a\u003c":[1,"x",null,true,{},[]],"b":{"c":false,"d:":0.5},"e":""})");
}

TEST(WriteSortedObject, MembersInAscendingByteOrder) {
  struct Case {
    // The values spell out their type, as in int64_t{1}, so which kind of json::Scalar they become
    // isn't left to conversions.
    std::vector<std::pair<std::string, json::Scalar>> members;
    const char* text;
  };
  // By bytes, B is 0x42, _ is 0x5F and a is 0x61; the 0xC3 that opens the accented key would sort
  // first if bytes were compared as signed.
  const Case cases[] = {
      {{{"name", std::string("simulation_1")}, {"id", int64_t{1}}},
       R"({"id":1,"name":"simulation_1"})"},
      {{{"status", std::string("success")}, {"new_name", std::string("run<1>")}},
       R"({"new_name":"run\u003c1\u003e","status":"success"})"},
      // bytes compare unsigned: upper case, underscore, lower case, then non-ASCII
      {{{"\xC3\xA9", nullptr}, {"a", true}, {"_", 0.25}, {"B", int64_t{-3}}, {"ab", false}},
       "{\"B\":-3,\"_\":0.25,\"a\":true,\"ab\":false,\"\xC3\xA9\":null}"},
      {{}, "{}"},
      // a repeated key keeps its later value
      {{{"k", int64_t{1}}, {"j", int64_t{0}}, {"k", int64_t{2}}}, R"({"j":0,"k":2})"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    json::writeSortedObject(w, c.members);
    EXPECT_EQ(w.text(), c.text);
  }
}

// The member "a" sorts ahead of the failing "b", yet nothing of it is left.
TEST(WriteSortedObject, NonFiniteMemberFailsTheWhole) {
  json::Writer w;
  json::writeSortedObject(w, {{"a", int64_t{1}}, {"b", std::nan("")}});
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.text(), "");
}

// One document with every kind of token and texts that hold escapes,
// multi-byte characters, broken sequences and U+2028 at many offsets.
void writeSample(json::Writer& w) {
  // The last text makes 1800 characters of its 300 escaped <, far more than the piece sizes in
  // use, with a four-byte character right behind them.
  const std::string texts[] = {
      "plain",
      "<&>\"\\\n\x01/",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9",
      "\xE2\x82" "z\xF0\x9F\x98" "a\xFF\x80\xC0\xAF\xED\xA0\x80",
      "\x80\x80\x80\x80\x80\xF0\x9F\x98\x80\x80",
      std::string(300, '<') + "\xF0\x9F\x98\x80" + std::string(70, 'x'),
  };
  w.beginArray();
  for (const std::string& t : texts) {
    w.beginObject();
    w.key(t);
    w.string(t);
    w.key("n");
    w.beginArray();
    w.integer(-12);
    w.number(0.5);
    w.boolean(false);
    w.null();
    w.beginObject();
    w.endObject();
    w.endArray();
    w.endObject();
  }
  w.endArray();
}

TEST(WriterStreaming, PiecesJoinToTheWholeTextAtEveryPieceSize) {
  json::Writer whole;
  writeSample(whole);
  for (std::size_t pieceSize = 1; pieceSize <= 80; ++pieceSize) {
    std::string joined;
    std::size_t largest = 0;
    json::Writer w(
        [&](std::string_view piece) {
          joined += piece;
          // The limit checked below adds up as pieceSize - 1 bytes pending, 2 for the separator
          // and quote, and 6 * (pieceSize + 3) for the escaped input: 7 * pieceSize + 19, or 26 at
          // size 1.
          largest = std::max(largest, piece.size());
          return true;
        },
        pieceSize);
    writeSample(w);
    // Without this the last bytes could still be pending and missing from joined.
    w.flush();
    ASSERT_EQ(joined, whole.text()) << "piece size " << pieceSize;
    // A piece holds less than pieceSize bytes left pending, a separator and
    // a quote, and one input piece (plus the three bytes a cut may move on)
    // escaped six-fold.
    EXPECT_LE(largest, 7 * pieceSize + 19) << "piece size " << pieceSize;
  }
}

TEST(WriterStreaming, AStringInPartsIsTheWholeStringWhereverThePartsEnd) {
  // Sequences of one to four bytes, escapes, and bytes that are no UTF-8
  // (a lone lead byte, a stray continuation, a cut-off sequence at the end).
  const std::string text = "a<\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\"\\\n\x01\xFF\x80\xE2\x82z\xF0\x9F";
  json::Writer whole;
  whole.beginArray();
  whole.string(text);
  whole.endArray();
  // Tries each pair of cuts in the 25 bytes, 351 in all, empty parts included. A first cut at 3
  // falls inside C3 A9: the Writer has to hold back the C3 until the next part, or the character
  // would come out as two replacements.
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      for (std::size_t pieceSize : {std::size_t(1), std::size_t(64)}) {
        std::string joined;
        json::Writer w([&](std::string_view piece) { return joined += piece, true; }, pieceSize);
        w.beginArray();
        w.stringBegin();
        w.stringPart(std::string_view(text).substr(0, first));
        w.stringPart(std::string_view(text).substr(first, second - first));
        w.stringPart(std::string_view(text).substr(second));
        // Only here is it certain that the final F0 9F won't be completed, so its two replacements
        // are due now.
        w.stringEnd();
        w.endArray();
        w.flush();
        ASSERT_EQ(joined, whole.text()) << "parts end at " << first << " and " << second << ", pieces of " << pieceSize;
      }
    }
  }
}

TEST(WriterStreaming, FailureStopsThePieces) {
  struct Case {
    const char* name;
    bool sinkRefuses;  // else a number that can't be written
  };
  const Case cases[] = {{"sink refuses", true}, {"non-finite number", false}};
  for (const Case& c : cases) {
    int calls = 0;
    json::Writer w(
        [&](std::string_view) {
          ++calls;
          return !c.sinkRefuses;
        },
        4);
    w.beginArray();
    // Longer than the piece size of 4, so the refusing sink is called, and fails the Writer,
    // before the count is taken. The calls after that must not reach the sink.
    w.string("first piece");
    if (!c.sinkRefuses) w.number(std::nan(""));
    int callsAtFailure = calls;
    w.string("more text after the failure");
    w.endArray();
    w.flush();
    EXPECT_TRUE(w.failed()) << c.name;
    EXPECT_EQ(calls, callsAtFailure) << c.name;
    EXPECT_EQ(w.text(), "") << c.name;
  }
}

}  // namespace
