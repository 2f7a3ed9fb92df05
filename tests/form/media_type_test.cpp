#include "form/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "type|name=value|name=value", or "invalid".
std::string show(const std::optional<http::MediaType>& mt) {
  if (!mt) return "invalid";
  std::string out = mt->type;
  for (const auto& [k, v] : mt->params) out += "|" + k + "=" + v;
  return out;
}

struct Case {
  std::string input;
  std::string want;
};

TEST(ParseMediaType, Table) {
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data|boundary=abc"},
      {"Multipart/Form-Data; BOUNDARY=AbC", "multipart/form-data|boundary=AbC"},
      {"  text/plain  ", "text/plain"},
      {"text/plain;charset=utf-8;", "text/plain|charset=utf-8"},
      {"text/plain ; charset = \"utf-8\" ; ", "text/plain|charset=utf-8"},
      {"a/b; x=\"\"", "a/b|x="},
      {"a/b; x=\"say \\\"hi\\\"\"", "a/b|x=say \"hi\""},
      {"a/b; x=\"semi;colon, comma\"", "a/b|x=semi;colon, comma"},
      {"multipart/form-data; boundary=\"--=_x:y/z?\"", "multipart/form-data|boundary=--=_x:y/z?"},
      // Missing pieces.
      {"", "invalid"},
      {"text", "invalid"},
      {"text/", "invalid"},
      {"/plain", "invalid"},
      {"text/plain; charset", "invalid"},
      {"text/plain; charset=", "invalid"},
      {"text/plain; =x", "invalid"},
      {"text/plain;; a=b", "invalid"},
      {"text/plain a=b", "invalid"},
      {"text/plain; a=b c", "invalid"},
      // Quoted strings: unterminated, escaped end quote, control bytes.
      {"a/b; x=\"open", "invalid"},
      {"a/b; x=\"open\\\"", "invalid"},
      {std::string("a/b; x=\"nul\0here\"", 17), "invalid"},
      {"a/b; x=\"line\nbreak\"", "invalid"},
      {"a/b; x=\"del\x7f\"", "invalid"},
      // Duplicates are ambiguous (two boundaries): refused, in any case.
      {"a/b; x=1; X=2", "invalid"},
      {"a/b; ü=1", "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(http::parseMediaType(c.input)), c.want) << c.input;
}

TEST(ParseDisposition, Table) {
  const Case cases[] = {
      {"form-data; name=\"file\"; filename=\"a.txt\"", "form-data|filename=a.txt|name=file"},
      {"FORM-DATA; Name=f", "form-data|name=f"},
      {"attachment", "attachment"},
      {"form-data/x; name=a", "invalid"},
      // Raw UTF-8 in a quoted value (what browsers send) is kept as bytes.
      {"form-data; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"", "form-data|filename=r\xc3\xa9sum\xc3\xa9.pdf"},
      // Invalid UTF-8 is not this parser's business either.
      {"form-data; filename=\"\xff\xfe\"", "form-data|filename=\xff\xfe"},
      // A backslash escapes only a special character; before any other it is
      // kept, so an unescaped Windows path survives.
      {"form-data; filename=\"C:\\dir\\f.txt\"", "form-data|filename=C:\\dir\\f.txt"},
      {"form-data; filename=\"a\\\\b\"", "form-data|filename=a\\b"},
      {"form-data; filename=\"q\\\"uote\\/\"", "form-data|filename=q\"uote/"},
      // The extended form wins when it decodes, in either order.
      {"form-data; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt",
       "form-data|filename=\xe2\x82\xac rates.txt"},
      {"form-data; filename*=utf-8'en'x%2Fy; filename=\"plain.txt\"", "form-data|filename=x/y"},
      {"form-data; filename*=ISO-8859-1''%A3%41", "form-data|filename=\xc2\xa3" "A"},
      // ... and is dropped when it does not: the plain form remains.
      {"form-data; filename=p; filename*=UTF-8''%FF", "form-data|filename=p"},
      {"form-data; filename=p; filename*=KOI8-R''%C1", "form-data|filename=p"},
      {"form-data; filename=p; filename*=UTF-8''%4", "form-data|filename=p"},
      {"form-data; filename=p; filename*=UTF-8''%zz", "form-data|filename=p"},
      {"form-data; filename=p; filename*=noquotes", "form-data|filename=p"},
      {"form-data; filename*=UTF-8''%FF", "form-data"},
      // Continuations (RFC 2231 §3, §4.1), encoded and plain sections mixed.
      {"form-data; filename*0*=UTF-8''%E2%82%AC%20; filename*1=\"b c\"; filename*2*=%2Etxt",
       "form-data|filename=\xe2\x82\xac b c.txt"},
      {"form-data; filename*1=\"tail\"; filename*0=\"head-\"", "form-data|filename=head-tail"},
      {"form-data; filename=p; filename*1=\"orphan\"", "form-data|filename=p"},
      {"form-data; filename*0*=UTF-8''%FF; filename=p", "form-data|filename=p"},
      {"form-data; filename*=UTF-8''single; filename*0=\"cont\"", "form-data|filename=single"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(http::parseDisposition(c.input)), c.want) << c.input;
}

TEST(DecodeExtValue, Table) {
  struct ExtCase {
    std::string input;
    std::optional<std::string> want;
  };
  const ExtCase cases[] = {
      {"UTF-8''abc", "abc"},
      {"utf-8'de'%C3%BC", "\xc3\xbc"},
      {"UTF-8''", ""},
      {"UTF-8''%00x", std::string("\0x", 2)},
      {"iso-8859-1''%FC%20", "\xc3\xbc "},
      {"UTF-8''%c3%bc", "\xc3\xbc"},
      // Overlong, surrogate, truncated and out-of-range UTF-8.
      {"UTF-8''%C0%AF", std::nullopt},
      {"UTF-8''%ED%A0%80", std::nullopt},
      {"UTF-8''%E2%82", std::nullopt},
      {"UTF-8''%F4%90%80%80", std::nullopt},
      {"UTF-8''%F0%9F%98%80", "\xf0\x9f\x98\x80"},
      {"us-ascii''abc", std::nullopt},
      {"UTF-8'abc", std::nullopt},
      {"UTF-8''%", std::nullopt},
      {"UTF-8''%G0", std::nullopt},
  };
  for (const ExtCase& c : cases) EXPECT_EQ(http::decodeExtValue(c.input), c.want) << c.input;
}

}  // namespace
