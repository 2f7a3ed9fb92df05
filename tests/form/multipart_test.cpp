/*
 * Runs http::readMultipartForm over scripted bodies and compares the result, rendered as one
 * string, with the text expected. PieceBody cuts its input into reads of a chosen size and can
 * fail a chosen read, while EndlessBody keeps producing bytes; readForm wraps either one in a
 * request, and describe turns the Outcome into text. Many cases are repeated over several read
 * sizes, because where a read happens to end must not change the form. Later tests cover the
 * caller's sink, spilling to unnamed temporary files, and the limits on parts, header lines, bytes
 * and padding.
 */
#include "form/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failure_of.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using testsupport::failureOf;

// valuePart, filePart and kClose write this boundary into the bodies they build, so those bodies
// have to be read with this type. Tests that need another boundary write their delimiters out by
// hand.
const char kType[] = "multipart/form-data; boundary=BB";
// These texts are compared in full, so a change of wording in the reader has to be made here as
// well.
const char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
const char kNoBoundary[] = "no multipart boundary param in Content-Type";
const char kTooLarge[] = "multipart: message too large";
const char kEof[] = "multipart: NextPart: unexpected EOF";
const char kMalformed[] = "multipart: NextPart: malformed MIME header line";

// Hands out the body at most `piece` bytes per read; read number `failAt`
// (1-based) fails as a vanished client would.
class PieceBody : public http::Body {
 public:
  // The default failAt of 0 never fails: reads_ is incremented before it is compared, so the first
  // read is already number 1.
  PieceBody(std::string data, size_t piece, int failAt = 0)
      : data_(std::move(data)), piece_(piece), failAt_(failAt) {}
  ssize_t read(char* buf, size_t n) override {
    if (++reads_ == failAt_) {
      error_ = "connection reset by peer";
      return -1;
    }
    // Once the data is used up, k is 0 and the call returns 0, the end of the body. pos_ never
    // passes data_.size(), so the unsigned subtraction can't wrap.
    size_t k = std::min({n, piece_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return ssize_t(k);
  }
  const std::string& error() const override { return error_; }
  int64_t declaredLength() const override { return int64_t(data_.size()); }
  // Counts every call, including one that fails or returns 0. Tests first run a body without
  // failures to learn this number, then fail each read from 1 up to it.
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t piece_;
  int failAt_;
  size_t pos_ = 0;
  int reads_ = 0;
  std::string error_;
};

// A head followed by 'a' bytes without end: a client that never stops. (It
// does stop after kGiveUp bytes, so that a reader that fails to stop fails
// the test instead of hanging it.)
class EndlessBody : public http::Body {
 public:
  // 256 MiB, far above the largest bound tested (42 MiB). It is checked only on entry to read, so
  // the total can pass it by less than one read.
  static constexpr size_t kGiveUp = size_t(256) << 20;
  explicit EndlessBody(std::string head) : head_(std::move(head)) {}
  ssize_t read(char* buf, size_t n) override {
    if (served_ >= kGiveUp) return 0;
    size_t k = 0;
    // served_ is both the position in head_ and the total handed out, so one read can finish the
    // head and go on with filler. With the 14-byte head "--BB\r\nX-Huge: " and n = 20, the first
    // loop copies 14 bytes and the second adds 6 'a's.
    for (; k < n && served_ < head_.size(); ++k) buf[k] = head_[served_++];
    for (; k < n; ++k, ++served_) buf[k] = 'a';
    return ssize_t(k);
  }
  const std::string& error() const override { return error_; }
  // No length is known for a stream without end, so this exercises the reader without the true
  // size that PieceBody declares.
  int64_t declaredLength() const override { return -1; }
  size_t served() const { return served_; }

 private:
  std::string head_;
  size_t served_ = 0;
  std::string error_;
};

// Owns the form, and with it any spilled files: they stay open as long as the Outcome lives, which
// the counts of open files in SpillTest depend on.
struct Outcome {
  bool ok = false;
  std::string error;
  http::Form form;
};

// An empty contentType leaves the header out altogether, rather than setting it to an empty value.
// The request only borrows the body and is gone on return; what was read survives in the Outcome.
Outcome readForm(http::Body& body, const std::string& contentType, const http::FormLimits& limits = {}) {
  http::Request r;
  if (!contentType.empty()) r.headers.set("Content-Type", contentType);
  r.body = &body;
  Outcome out;
  base::Status read = http::readMultipartForm(r, limits, out.form);
  out.ok = read.ok();
  if (!read) out.error = read.error();
  return out;
}

std::string readFd(int fd) {
  std::string out;
  char buf[65536];
  // Rewinds first, so the whole file is returned wherever the writer left the offset. Afterwards
  // the offset is at the end. A failing read ends the loop just as the end of the file does.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

std::string contentOf(const http::FormFile& f) {
  // A memory file has no path in the scratch directory, so copying content out this way doesn't
  // disturb the temporary files that SpillTest counts.
  int fd = memfd_create("content", MFD_CLOEXEC);
  base::Status copied = f.copyTo(fd);
  EXPECT_TRUE(copied) << copied.error();
  std::string out = readFd(fd);
  close(fd);
  return out;
}

// "name=value|name:file[content]", fields in name order, files in arrival
// order; or "error: <text>".
std::string describe(const Outcome& o) {
  // A failed read has to leave nothing behind, so each error case also checks that the form is
  // empty.
  if (!o.ok) {
    EXPECT_TRUE(o.form.values.empty() && o.form.files.empty()) << "a failed read leaves an empty form";
    return "error: " + o.error;
  }
  std::string out;
  // Runs before the entry is appended, so the first entry sees an empty string and gets no bar. A
  // form with nothing in it gives "".
  auto sep = [&] { return out.empty() ? "" : "|"; };
  for (const auto& [name, values] : o.form.values)
    for (const auto& v : values) out += sep() + name + "=" + v;
  for (const auto& [name, files] : o.form.files)
    for (const auto& f : files) {
      // The content is copied out again for the text below, so every described file is also
      // checked for giving the same bytes on a second copyTo, and its recorded size for matching
      // them.
      EXPECT_EQ(f.size, int64_t(contentOf(f).size()));
      out += sep() + name + ":" + f.fileName + "[" + contentOf(f) + "]";
    }
  return out;
}

// The CRLF after the value belongs to the delimiter that follows, not to the value. Another part
// or kClose therefore has to come next; a body that stops here is cut short. The name goes in
// unescaped.
std::string valuePart(const std::string& name, const std::string& value) {
  return "--BB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The file name goes in unescaped, so a caller that wants the parser to see an escaped backslash
// writes two of them. An empty name still produces filename="", which the cases expect to be read
// as a plain value.
std::string filePart(const std::string& name, const std::string& file, const std::string& content) {
  return "--BB\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// The last CRLF is optional: several cases end the body right after the closing dashes and are
// still accepted.
const std::string kClose = "--BB--\r\n";

struct Case {
  std::string label;
  std::string contentType;
  std::string body;
  std::string want;
};

// Shared by the test of every piece size and the test of failing reads. The latter recognises
// cases that are meant to fail by the "error: " at the start of want, so that prefix has to stay.
// Text with a NUL in it needs the s suffix or an explicit length, since a plain literal would end
// at the NUL.
std::vector<Case> formCases() {
  // For parts that valuePart and filePart can't express: LF line endings, padding, odd parameters,
  // or headers that break off.
  const std::string cd = "Content-Disposition: form-data; ";
  // What surrounds "--BB" decides whether it delimits. Blanks up to the line end are padding, so
  // "--BB \t\r\n" opens a part, but "--BB\tx" and "--BBX" are content. So is "--BB" in mid-line,
  // or after a bare LF when the body's lines end in CRLF; in the case with LF endings throughout,
  // the bare LF does introduce a delimiter and "\r\n" inside the value is kept.
  return {
      {"value and file", kType, valuePart("a", "hello") + filePart("file", "x.txt", "file body") + kClose,
       "a=hello|file:x.txt[file body]"},
      {"preamble and epilogue", kType,
       "preamble line\r\n--BBnot a boundary\r\n-- BB\r\n" + valuePart("a", "1") +
           "--BB--\r\nepilogue\r\n--BB\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx",
       "a=1"},
      {"first line is the boundary", kType, valuePart("a", "1") + "--BB--", "a=1"},
      {"two files under one field keep their order", kType,
       filePart("file", "first.txt", "1") + valuePart("file", "plain") + filePart("file", "second.txt", "2") +
           kClose,
       "file=plain|file:first.txt[1]|file:second.txt[2]"},
      {"empty file", kType, filePart("file", "empty.bin", "") + kClose, "file:empty.bin[]"},
      {"boundary-like bytes inside content", kType,
       filePart("file", "f", "--BB at start\r\n--BBX\r\n--BB-x\r\n--B\r\nab--BB\r\n \r\n--BB\tx\n--BB") + kClose,
       "file:f[--BB at start\r\n--BBX\r\n--BB-x\r\n--B\r\nab--BB\r\n \r\n--BB\tx\n--BB]"},
      {"content ending in CR and dashes", kType, filePart("file", "f", "\r\r\n-\r\n--") + kClose,
       "file:f[\r\r\n-\r\n--]"},
      {"transport padding", kType,
       "--BB \t\r\n" + cd + "name=\"a\"\r\n\r\n1\r\n--BB\t\r\n" + cd + "name=\"b\"\r\n\r\n2\r\n--BB--  \r\n",
       "a=1|b=2"},
      {"LF line endings throughout", kType,
       "--BB\n" + cd + "name=\"a\"\n\nv1\n--BB\n" + cd + "name=\"b\"\n\nline1\r\nline2\n--BB--",
       "a=v1|b=line1\r\nline2"},
      {"no parts at all", kType, "--BB--", ""},
      {"headers and no content", kType, "--BB\r\n" + cd + "name=\"a\"\r\n\r\n--BB\r\n" + cd + "name=\"b\"\r\n\r\n--BB--",
       "a=|b="},
      {"part without headers is dropped", kType, "--BB\r\n\r\n\r\n--BB\r\n\r\nstray\r\n--BB--", ""},
      {"folded header and any case", kType,
       "--BB\r\ncontent-disposition: FORM-DATA;\r\n\tNAME=\"folded\"\r\n\r\nv\r\n" + kClose, "folded=v"},
      {"parts that name no field are dropped", kType,
       "--BB\r\nContent-Disposition: attachment; name=\"z\"\r\n\r\n1\r\n--BB\r\nContent-Type: text/plain\r\n\r\n2\r\n" +
           valuePart("", "3") + "--BB\r\n" + cd + "name=\"n\"; filename=\"nul\0x\"\r\n\r\n4\r\n"s +
           "--BB\r\nContent-Disposition: form-data; name=\"dup\"; name=\"dup\"\r\n\r\n5\r\n" + kClose,
       ""},
      {"empty filename is a plain value", kType, filePart("f", "", "text") + kClose, "f=text"},
      {"file names are reduced to their last element", kType,
       filePart("f", "dir/sub/x.png", "1") + filePart("f", "trail//", "2") + filePart("f", "///", "3") +
           filePart("f", "..", "4") + filePart("f", "C:\\\\dir\\\\w.txt", "5") +
           "--BB\r\n" + cd + "name=\"f\"; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd\r\n\r\n6\r\n" + kClose,
       "f:x.png[1]|f:trail[2]|f:/[3]|f:..[4]|f:C:\\dir\\w.txt[5]|f:passwd[6]"},
      {"extended file names", kType,
       "--BB\r\n" + cd + "name=\"f\"; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\n1\r\n" +
           "--BB\r\n" + cd + "name=\"f\"; filename*=iso-8859-1'en'%A3.txt\r\n\r\n2\r\n" +
           "--BB\r\n" + cd + "name=\"f\"; filename=\"kept.txt\"; filename*=UTF-8''%FF\r\n\r\n3\r\n" +
           "--BB\r\n" + cd + "name=\"f\"; filename*=UTF-8''a%00b\r\n\r\n4\r\n" + kClose,
       "f:\xe2\x82\xac rates.txt[1]|f:\xc2\xa3.txt[2]|f:kept.txt[3]|f:" + std::string("a\0b", 3) + "[4]"},
      {"quoted params with escaped quotes", kType,
       "--BB\r\n" + cd + "name=\"say \\\"hi\\\"\"; filename=\"q\\\"uote.txt\"\r\n\r\n1\r\n" + kClose,
       "say \"hi\":q\"uote.txt[1]"},
      {"NUL and invalid UTF-8 in headers", kType,
       "--BB\r\nX-Junk: " + std::string("\0\xff\xfe\xc3", 4) + "\r\n" + cd + "name=\"\xff\"\r\n\r\n1\r\n" + kClose,
       "\xff=1"},
      {"boundary of odd characters", "multipart/form-data; boundary=\"a'(+_,-./:=? z\"",
       "--a'(+_,-./:=? z\r\n" + cd + "name=\"x\"\r\n\r\n1\r\n--a'(+_,-./:=? z--", "x=1"},

      {"no Content-Type", "", kClose, std::string("error: ") + kNotMultipart},
      {"JSON body", "application/json", "{}", std::string("error: ") + kNotMultipart},
      {"other multipart", "multipart/mixed; boundary=BB", kClose, std::string("error: ") + kNotMultipart},
      {"unparsable Content-Type", "multipart/form-data; boundary", kClose, std::string("error: ") + kNotMultipart},
      {"no boundary", "multipart/form-data", kClose, std::string("error: ") + kNoBoundary},
      {"empty boundary", "multipart/form-data; boundary=\"\"", kClose, std::string("error: ") + kNoBoundary},
      {"other params only", "multipart/form-data; charset=utf-8", kClose, std::string("error: ") + kNoBoundary},

      {"empty body", kType, "", std::string("error: ") + kEof},
      {"preamble only", kType, "just text\r\n--BBX\r\n", std::string("error: ") + kEof},
      {"no closing delimiter", kType, valuePart("a", "1") + "--BB\r\n" + cd + "name=\"b\"\r\n\r\n2",
       std::string("error: ") + kEof},
      {"ends after a delimiter", kType, valuePart("a", "1") + "--BB", std::string("error: ") + kEof},
      {"ends after half a close", kType, valuePart("a", "1") + "--BB-", std::string("error: ") + kEof},
      {"ends after a boundary line", kType, valuePart("a", "1") + "--BB\r\n", std::string("error: ") + kEof},
      {"ends inside headers", kType, "--BB\r\nContent-Disp", std::string("error: ") + kEof},
      {"line without colon", kType, "--BB\r\nno colon here\r\n\r\n1\r\n" + kClose, std::string("error: ") + kMalformed},
      {"empty header name", kType, "--BB\r\n: x\r\n\r\n1\r\n" + kClose, std::string("error: ") + kMalformed},
      {"space in header name", kType, "--BB\r\nBad Name: x\r\n\r\n1\r\n" + kClose, std::string("error: ") + kMalformed},
      {"fold before any field", kType, "--BB\r\n folded: x\r\n\r\n1\r\n" + kClose, std::string("error: ") + kMalformed},
      {"headers run into the close", kType, "--BB\r\n" + cd + "name=\"a\"\r\n--BB--\r\n", std::string("error: ") + kMalformed},
  };
}

TEST(ReadMultipartForm, CasesInEveryPieceSize) {
  for (const Case& c : formCases()) {
    // Going one past the size offers the whole body at once with room to spare, and it also gives
    // the empty body one round, with piece = 1.
    for (size_t piece = 1; piece <= c.body.size() + 1; ++piece) {
      PieceBody body(c.body, piece);
      EXPECT_EQ(describe(readForm(body, c.contentType)), c.want) << c.label << ", pieces of " << piece;
    }
  }
}

// Every read the reader makes is one it needs: failing any of them fails the
// form with the body's own reason.
TEST(ReadMultipartForm, FailingReadIsReported) {
  for (const Case& c : formCases()) {
    // Cases that are meant to fail may stop for their own reason before the chosen read is
    // reached. Skipping them also leaves out the empty body, whose size would be a useless piece
    // of 0.
    if (c.want.rfind("error: ", 0) == 0) continue;
    for (size_t piece : {size_t(1), size_t(5), c.body.size()}) {
      PieceBody counting(c.body, piece);
      // A clean run only to count the reads. The body and the piece size are the same in the loop
      // below, so read n falls at the same place in the input there.
      readForm(counting, c.contentType);
      for (int n = 1; n <= counting.reads(); ++n) {
        PieceBody body(c.body, piece, n);
        EXPECT_EQ(describe(readForm(body, c.contentType)), "error: multipart: NextPart: connection reset by peer")
            << c.label << ", pieces of " << piece << ", failing read " << n;
      }
    }
  }
}

TEST(ReadMultipartForm, KeepsPartHeaders) {
  // The explicit length keeps the NUL; built from the bare literal, the string would be empty.
  std::string junk("\0\xff", 2);
  PieceBody body("--BB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nX-Junk: " + junk +
                     "\r\nContent-Type: image/png\r\n\r\nz\r\n--BB--",
                 7);
  Outcome o = readForm(body, kType);
  ASSERT_TRUE(o.ok) << o.error;
  const http::FormFile& f = o.form.files.at("f").at(0);
  EXPECT_EQ(f.fieldName, "f");
  // Asked for in lower case though the part wrote "Content-Type": lookup ignores case, while
  // values such as the NUL and 0xFF bytes of X-Junk come back unchanged.
  EXPECT_EQ(f.headers.get("content-type"), "image/png");
  EXPECT_EQ(f.headers.get("X-Junk"), junk);
  EXPECT_EQ(f.headers.fields().size(), 3u);
}

// The first file part of the chosen field goes to the caller's sink whatever
// the read size; everything else is kept as usual, and the sink's refusal
// stops only the sink.
TEST(ReadMultipartForm, DirectFileGoesToTheSink) {
  std::string big(200000, 'q');
  // A lone CR could be the start of a delimiter. When 'q' follows instead, the CR that was held
  // back still has to reach the sink, in its place.
  big[777] = '\r';
  struct SinkCase {
    std::string name, body;
    // Makes the sink keep one byte of its first view and then return false. The expected single
    // byte in sunk thus also proves that it isn't called again.
    bool sinkRefusesAfterFirst;
    std::string sunk, rest;  // what the sink got; describe() of the rest
  };
  const SinkCase cases[] = {
      {"first file of the field", valuePart("file", "plain") + filePart("other", "o.txt", "O") +
           filePart("file", "a.bin", big) + filePart("file", "b.bin", "B") + kClose,
       false, big, "file=plain|file:b.bin[B]|other:o.txt[O]"},
      {"sink refuses", filePart("file", "a.bin", big) + kClose, true, big.substr(0, 1), ""},
      {"no such part", filePart("other", "o.txt", "O") + kClose, false, "", "other:o.txt[O]"},
  };
  for (const SinkCase& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(1) << 20}) {
      // Single-byte reads are kept for the small body; the two bodies holding 200000 bytes use 3
      // instead. piece is the loop's own copy, so later rounds are unaffected.
      if (piece == 1 && c.body.size() > 100000) piece = 3;
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      std::string sunk;
      int asked = 0;
      // The outer function is asked for a sink once a matching part has been found, and the
      // returned one receives the content. Only a.bin may be offered: the second file of the same
      // field, b.bin, is kept in the form, and asked counts that there was one request at most.
      http::DirectFile direct{"file", [&](const http::FormFile& part) -> http::ContentSink {
                                ++asked;
                                EXPECT_EQ(part.fileName, "a.bin");
                                return [&](std::string_view bytes) {
                                  sunk.append(c.sinkRefusesAfterFirst ? bytes.substr(0, 1) : bytes);
                                  return !c.sinkRefusesAfterFirst;
                                };
                              }};
      PieceBody body(c.body, piece);
      http::Request r;
      r.headers.set("Content-Type", kType);
      r.body = &body;
      Outcome out;
      base::Status read = http::readMultipartForm(r, {}, out.form, &direct);
      ASSERT_TRUE(read) << read.error();
      out.ok = true;
      EXPECT_EQ(asked, c.sunk.empty() ? 0 : 1);
      EXPECT_EQ(sunk.size(), c.sunk.size());
      EXPECT_TRUE(sunk == c.sunk);
      if (!c.sunk.empty()) {
        // The direct file still has its entry in the form, first in its field. Its size is that of
        // the whole content even when the sink refused after one byte, because the reader goes on
        // through the part to find the next one.
        const http::FormFile& first = out.form.files.at("file").front();
        EXPECT_TRUE(first.direct);
        EXPECT_EQ(first.size, int64_t(big.size()));
        // describe would render the direct file as a kept one, so it is taken out before the rest
        // is compared. The reference first is dangling from here on.
        out.form.files.at("file").erase(out.form.files.at("file").begin());
        if (out.form.files.at("file").empty()) out.form.files.erase("file");
      }
      EXPECT_EQ(describe(out), c.rest);
    }
  }
}

// A form broken after the direct part is still a broken form.
TEST(ReadMultipartForm, DirectFileOfABrokenForm) {
  std::string sunk;
  http::DirectFile direct{"file", [&](const http::FormFile&) -> http::ContentSink {
                            return [&](std::string_view bytes) {
                              sunk.append(bytes);
                              return true;
                            };
                          }};
  // The second part's header line has no colon, so the form fails only after the first part has
  // been passed on completely.
  PieceBody body(filePart("file", "a.bin", "content") + "--BB\r\nbroken header\r\n\r\n", 5);
  http::Request r;
  r.headers.set("Content-Type", kType);
  r.body = &body;
  http::Form form;
  // The returned status is the only sign that the form broke: the sink already has all of
  // "content" and is not told. A caller that stores what its sink receives has to check the status
  // before relying on it.
  EXPECT_EQ(failureOf(http::readMultipartForm(r, {}, form, &direct)), kMalformed);
  EXPECT_EQ(sunk, "content");
  EXPECT_TRUE(form.files.empty());
}

// Trailing slashes are dropped, then the text after the last remaining slash is kept: "a//b///"
// becomes "a//b" and then "b". A name of slashes alone gives "/", and an empty one stays empty.
// Backslashes, blanks and NUL are ordinary characters, so "a\\/b" gives "b" and "C:\\dir\\f" is
// unchanged.
TEST(ReduceFileName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"x.png", "x.png"},       {"dir/sub/x.png", "x.png"}, {"/abs/p", "p"},     {"a/b/", "b"},
      {"a//b///", "b"},         {"/", "/"},                 {"///", "/"},        {"", ""},
      {".", "."},               {"..", ".."},               {"a/..", ".."},      {"../..//", ".."},
      {"C:\\dir\\f", "C:\\dir\\f"}, {"a\\/b", "b"},         {" sp /x ", "x "},   {std::string("d/\0n", 4), std::string("\0n", 2)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::reduceFileName(in), want) << in;
}

// ---------------------------------------------------------------------------
// Spilling to temporary files.

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a directory the prefix used in tempFiles would be just "/", which would match
    // unrelated descriptors. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(tmp_.path().empty());
  }
  // The temporary files of this process: every one open in the scratch
  // directory (through /proc/self/fd), and every name there. A spilled file
  // must never have a name, so a crash can't leave one behind.
  struct TempFiles {
    int open = 0;
    std::vector<std::string> named;
  };
  TempFiles tempFiles() const {
    TempFiles out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // Takes the error instead of letting read_symlink throw; a descriptor whose link can't be
      // read is skipped.
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      // An open file without a name still shows its directory in this link, so it is counted. The
      // added "/" keeps the directory itself and any longer sibling name from matching.
      if (!ec && target.rfind(dir_ + "/", 0) == 0) ++out.open;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.named.push_back(e.path().string());
    return out;
  }
  // Also requires the directory to be empty of names, so it can't be used in a test that creates
  // files of its own there, as the copyTo test does with out.bin.
  void expectTempFiles(int open, const std::string& label = "") const {
    TempFiles files = tempFiles();
    EXPECT_EQ(files.open, open) << label;
    EXPECT_EQ(files.named, std::vector<std::string>{}) << label;
  }

  testsupport::TempDir tmp_;
  // Taken from tmp_ and used by tmpdir_, so the three members have to stay in this order: members
  // are initialised as declared and destroyed in reverse.
  const std::string& dir_ = tmp_.path();
  // Spilled files land in the scratch directory.
  testsupport::ScopedEnv tmpdir_{"TMPDIR", dir_.c_str()};
};

// A file goes to disk when it does not fit in what is left of the allowance;
// what is left still serves a later, smaller file.
TEST_F(SpillTest, FilesBeyondTheAllowanceGoToTemporaryFiles) {
  std::string b = filePart("f", "six", "aaaaaa") + filePart("f", "five", "bbbbb") + filePart("f", "four", "cccc") + kClose;
  http::FormLimits limits;
  // "six" takes 6 of the 10 bytes and leaves 4. "five" needs 5, so it is spilled and uses up
  // nothing. "four" then fits the remaining 4 exactly.
  limits.memoryBytes = 10;
  for (size_t piece : {size_t(1), size_t(2), size_t(7), b.size()}) {
    {
      PieceBody body(b, piece);
      Outcome o = readForm(body, kType, limits);
      ASSERT_TRUE(o.ok) << o.error;
      const auto& files = o.form.files.at("f");
      ASSERT_EQ(files.size(), 3u);
      EXPECT_FALSE(files[0].content.spilled());
      EXPECT_TRUE(files[1].content.spilled());
      EXPECT_FALSE(files[2].content.spilled());  // 6 + 4 is exactly the allowance
      EXPECT_EQ(contentOf(files[0]), "aaaaaa");
      EXPECT_EQ(contentOf(files[1]), "bbbbb");
      EXPECT_EQ(contentOf(files[2]), "cccc");

      const http::FileContent& spilled = files[1].content;
      // The path is the bare pattern, X's included. It serves to name the file in messages and
      // can't be opened, as no such name exists in the directory.
      EXPECT_EQ(spilled.path(), dir_ + "/multipart-XXXXXX");
      expectTempFiles(1);
      // Close-on-exec keeps a program started by this process from inheriting the uploaded file.
      EXPECT_TRUE(fcntl(spilled.fd(), F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(spilled.memoryBytes(), 0);
    }
    // The Outcome went out of scope with the block above, and destroying its form must have closed
    // the spilled file.
    expectTempFiles(0, "pieces of " + std::to_string(piece));
  }
}

// Bytes dense in near-delimiters of boundary "BBq7" (never the delimiter
// itself: no '7' among them).
std::string nearDelimiters(size_t size) {
  std::string content;
  uint32_t x = 12345;
  const char alphabet[] = "\r\n-Bq";
  for (size_t i = 0; i < size; ++i) {
    // The fixed start value gives the same bytes in every run, and unsigned overflow simply wraps.
    // The character is picked from the upper bits, as the low bits of such a generator repeat
    // after short periods; % 5 also keeps the literal's closing NUL out of the content.
    x = x * 1103515245 + 12345;
    content += alphabet[(x >> 16) % 5];
  }
  return content;
}

// Content dense in near-delimiters, longer than many reads, in read sizes
// from one byte up; in memory and spilled.
TEST_F(SpillTest, LargeContentSurvivesEveryReadSize) {
  const std::string boundary = "BBq7";
  const std::string content = nearDelimiters(300000);
  // Written out by hand, since filePart would put "--BB" in front.
  std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" +
                  content + "\r\n--" + boundary + "--\r\n";
  // An allowance of 0 forces the content to disk, while 1 MiB (1048576 bytes) holds all 300000
  // bytes in memory.
  for (int64_t memory : {int64_t(0), int64_t(1) << 20}) {
    http::FormLimits limits;
    limits.memoryBytes = memory;
    for (size_t piece : {size_t(1), size_t(4093), size_t(65535), size_t(65536), size_t(70000), b.size()}) {
      PieceBody body(b, piece);
      Outcome o = readForm(body, "multipart/form-data; boundary=" + boundary, limits);
      ASSERT_TRUE(o.ok) << o.error;
      const http::FormFile& f = o.form.files.at("f").at(0);
      EXPECT_EQ(f.content.spilled(), memory == 0);
      EXPECT_EQ(f.size, int64_t(content.size()));
      // Compared as a bool so that a mismatch doesn't print hundreds of thousands of bytes.
      EXPECT_TRUE(contentOf(f) == content) << "memory " << memory << ", pieces of " << piece;
    }
  }
  expectTempFiles(0);
}

// Content of several read buffers (1 MiB each), in reads that end just
// before, at and just past a buffer's end, so that near-delimiters straddle
// every refill of the buffer.
TEST_F(SpillTest, ContentLongerThanTheReadBufferSurvivesItsRefills) {
  const std::string boundary = "BBq7";
  // 3145745 bytes: three full buffers and 17 bytes more, so the content doesn't end on a buffer
  // boundary.
  const std::string content = nearDelimiters((size_t(3) << 20) + 17);
  std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" +
                  content + "\r\n--" + boundary + "--\r\n";
  // 8 MiB is enough to hold the content in memory; 0 sends it to disk.
  for (int64_t memory : {int64_t(0), int64_t(8) << 20}) {
    http::FormLimits limits;
    limits.memoryBytes = memory;
    for (size_t piece : {size_t(65536), (size_t(1) << 20) - 3, size_t(1) << 20, (size_t(1) << 20) + 5, b.size()}) {
      PieceBody body(b, piece);
      Outcome o = readForm(body, "multipart/form-data; boundary=" + boundary, limits);
      ASSERT_TRUE(o.ok) << o.error;
      const http::FormFile& f = o.form.files.at("f").at(0);
      EXPECT_EQ(f.size, int64_t(content.size()));
      EXPECT_TRUE(contentOf(f) == content) << "memory " << memory << ", pieces of " << piece;
    }
  }
  expectTempFiles(0);
}

TEST_F(SpillTest, FailureRemovesTemporaryFiles) {
  http::FormLimits limits;
  limits.memoryBytes = 0;
  std::string complete = filePart("f", "a", "first") + filePart("f", "b", "second") + kClose;
  // Stops after the CRLF that follows "second", with no delimiter after it. By then the first file
  // is complete on disk and the second has begun, so the failure has two files to clean up.
  std::string truncated = filePart("f", "a", "first") + filePart("f", "b", "second");
  PieceBody cut(truncated, 3);
  EXPECT_EQ(describe(readForm(cut, kType, limits)), std::string("error: ") + kEof);
  expectTempFiles(0);

  PieceBody counting(complete, 4);
  readForm(counting, kType, limits);
  // Fails each read in turn, so the failure falls before, inside and after each of the two spilled
  // files.
  for (int n = 1; n <= counting.reads(); ++n) {
    PieceBody body(complete, 4, n);
    EXPECT_FALSE(readForm(body, kType, limits).ok);
    expectTempFiles(0, "failing read " + std::to_string(n));
  }
}

// A form read into an object that already held spilled files drops them.
TEST_F(SpillTest, ReadingIntoAFormReplacesItsFiles) {
  http::FormLimits limits;
  limits.memoryBytes = 0;
  http::Request r;
  r.headers.set("Content-Type", kType);
  http::Form form;
  PieceBody first(filePart("f", "a", "one") + kClose, 100);
  r.body = &first;
  ASSERT_EQ(failureOf(http::readMultipartForm(r, limits, form)), std::nullopt);
  expectTempFiles(1);
  // The same request and form are used again, with only the body exchanged. The form has to be
  // replaced rather than added to: field "f" disappears, and one open file remains instead of two.
  PieceBody second(filePart("g", "b", "two") + kClose, 100);
  r.body = &second;
  ASSERT_EQ(failureOf(http::readMultipartForm(r, limits, form)), std::nullopt);
  EXPECT_FALSE(form.files.count("f"));
  EXPECT_EQ(contentOf(form.files.at("g").at(0)), "two");
  expectTempFiles(1);
}

TEST_F(SpillTest, UnusableTemporaryDirectoryIsReported) {
  // Overrides the fixture's value just before the read, so the expected error appears only if
  // TMPDIR is looked up then, not remembered from an earlier test.
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  http::FormLimits limits;
  // One byte less than the content "xyz", so the file has to be spilled and the missing directory
  // is noticed.
  limits.memoryBytes = 2;
  PieceBody body(filePart("f", "a", "xyz") + kClose, 100);
  EXPECT_EQ(describe(readForm(body, kType, limits)),
            "error: open " + dir_ + "/missing/multipart-XXXXXX: no such file or directory");
}

// copyTo takes the kernel's copy where it can and falls back where the target
// refuses it (a pipe; a file opened for appending).
TEST_F(SpillTest, CopyToEveryKindOfTarget) {
  std::string content(100000, 'z');
  // The NUL near the start would cut short a copy that treats the content as a C string, and the
  // distinct last byte shows that the copy reaches the end.
  content[5] = '\0';
  content[99999] = 'E';
  for (int64_t memory : {int64_t(0), int64_t(1) << 20}) {
    http::FormLimits limits;
    limits.memoryBytes = memory;
    PieceBody body(filePart("f", "a", content) + kClose, 8192);
    Outcome o = readForm(body, kType, limits);
    ASSERT_TRUE(o.ok) << o.error;
    const http::FormFile& f = o.form.files.at("f").at(0);
    ASSERT_EQ(f.content.spilled(), memory == 0);
    std::string regular = dir_ + "/out.bin";
    // O_TRUNC clears what the previous round left, and O_RDWR lets readFd read back through the
    // same descriptor.
    int fd = open(regular.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(failureOf(f.copyTo(fd)), std::nullopt);
    ASSERT_EQ(failureOf(f.copyTo(fd)), std::nullopt);  // continues at the fd's offset
    EXPECT_TRUE(readFd(fd) == content + content);
    close(fd);

    // Opened without O_TRUNC, so the two copies already there remain and this one follows them: 3
    // * 100000 bytes in the end.
    fd = open(regular.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(failureOf(f.copyTo(fd)), std::nullopt);
    close(fd);
    fd = open(regular.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(readFd(fd).size(), 3 * content.size());
    // The second argument is the name that the message gives to the target. The error number of
    // the failed write is passed on as the status code.
    base::Status refused = f.copyTo(fd, regular);  // read-only target
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "write " + regular + ": bad file descriptor");
    EXPECT_EQ(refused.code(), EBADF);
    close(fd);

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string piped;
    // The pipe has to be drained while copyTo writes: 100000 bytes are more than a Linux pipe
    // holds by default, so without this thread the write would block for good.
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) piped.append(buf, size_t(n));
    });
    // Not an ASSERT, because returning early would destroy a thread that is still joinable, and
    // that terminates the program.
    EXPECT_EQ(failureOf(f.copyTo(p[1])), std::nullopt);
    // Closing the last write end gives the reader its end of file; without it, join would wait for
    // ever. piped may be looked at only after the join, when the thread no longer appends to it.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_TRUE(piped == content);
  }
}

// ---------------------------------------------------------------------------
// Limits.

std::string manyParts(int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += valuePart("v", "x");
  return b + kClose;
}

std::string headerLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-L: 1\r\n";
  return out;
}

std::string partWithLines(bool file, int lines) {
  // Content-Disposition is itself one of the lines, hence lines - 1 fillers: partWithLines(true,
  // 5001) has 5001 header lines in all.
  return "--BB\r\nContent-Disposition: form-data; name=\"p\"" + std::string(file ? "; filename=\"f\"" : "") +
         "\r\n" + headerLines(lines - 1) + "\r\nc\r\n";
}

TEST(ReadMultipartFormLimits, PartsAndHeaderLines) {
  // The bounds are 1000 parts and 10000 header lines. Each value part is measured alone, so 6000 +
  // 6000 lines pass, but file parts share one total: 5000 + 5000 just fits and 5000 + 5001 does
  // not.
  const struct {
    std::string label, body, want;
  } cases[] = {
      {"1000 parts", manyParts(1000), ""},
      {"1001 parts", manyParts(1001), std::string("error: ") + kTooLarge},
      {"10000 parts", manyParts(10000), std::string("error: ") + kTooLarge},
      {"10000 lines in a part", partWithLines(false, 10000) + kClose, ""},
      {"10001 lines in a part", partWithLines(false, 10001) + kClose, std::string("error: ") + kTooLarge},
      {"10001 lines in a file part", partWithLines(true, 10001) + kClose, std::string("error: ") + kTooLarge},
      {"values' lines are not added up", partWithLines(false, 6000) + partWithLines(false, 6000) + kClose, ""},
      {"files' lines are added up", partWithLines(true, 5000) + partWithLines(true, 5001) + kClose,
       std::string("error: ") + kTooLarge},
      {"files' lines up to the bound", partWithLines(true, 5000) + partWithLines(true, 5000) + kClose, ""},
  };
  for (const auto& c : cases) {
    PieceBody body(c.body, 1000);
    Outcome o = readForm(body, kType);
    EXPECT_EQ(o.ok ? "" : "error: " + o.error, c.want) << c.label;
  }
}

TEST(ReadMultipartFormLimits, CountedBytes) {
  http::FormLimits limits;
  limits.memoryBytes = 32 * 1024;
  // Together with the allowance this makes a bound of 64 KiB. One value of 70 KiB passes it, as do
  // two of 40 KiB together; 200 KiB of file content does not count towards it, though 70 KiB of a
  // file's headers do.
  limits.countedMargin = 32 * 1024;
  const struct {
    std::string label, body;
    bool ok;
  } cases[] = {
      {"small value", valuePart("v", std::string(1000, 'x')) + kClose, true},
      {"value past the bound", valuePart("v", std::string(70 * 1024, 'x')) + kClose, false},
      {"values past the bound together", valuePart("v", std::string(40 * 1024, 'x')) +
                                             valuePart("w", std::string(40 * 1024, 'x')) + kClose,
       false},
      {"file content is not counted", filePart("f", "a", std::string(200 * 1024, 'x')) + kClose, true},
      {"file headers are", "--BB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nX-Big: " +
                               std::string(70 * 1024, 'h') + "\r\n\r\nc\r\n" + kClose,
       false},
  };
  for (const auto& c : cases) {
    PieceBody body(c.body, 3000);
    Outcome o = readForm(body, kType, limits);
    EXPECT_EQ(o.ok, c.ok) << c.label << ": " << o.error;
    if (!o.ok) {
      EXPECT_EQ(o.error, kTooLarge) << c.label;
    }
  }
}

// Transport padding is unbounded in the grammar but not here: a boundary line
// longer than 64 KiB is refused instead of being held, however the body's
// bytes arrive (a few at a time, or all in one read that would hold the
// whole line), while a long one within the bound is read.
TEST(ReadMultipartFormLimits, EndlessPaddingIsRefused) {
  // The first head pads the line that opens the body, the second the delimiter that ends a part
  // already read.
  for (const std::string& head : {"--BB"s, valuePart("a", "1") + "--BB"}) {
    // The padded line opens the part of value "b".
    auto padded = [&](size_t blanks) {
      return head + std::string(blanks, ' ') + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + kClose;
    };
    // 64 * 1024 blanks come on top of "--BB", so the line in over is just past the 64 KiB bound,
    // while the one in within is about half of it.
    const std::string within = padded(32 * 1024), over = padded(64 * 1024), endless = padded(200 * 1024);
    for (size_t piece : {size_t(4096), endless.size()}) {
      PieceBody fits(within, piece), longer(over, piece), far(endless, piece);
      EXPECT_EQ(describe(readForm(fits, kType)), head == "--BB" ? "b=2" : "a=1|b=2") << head << ", pieces of " << piece;
      for (PieceBody* refused : {&longer, &far})
        EXPECT_EQ(describe(readForm(*refused, kType)), "error: multipart: NextPart: boundary line too long")
            << head << ", pieces of " << piece;
    }
  }
}

// A client that streams one endless header line or value is stopped once the
// bound is passed, having been read little beyond it. The bound follows the
// in-memory allowance: 32 MiB plus the 10 MiB margin unless told otherwise.
TEST(ReadMultipartFormLimits, EndlessStreamsStopAtTheBound) {
  // An endless header in a part not yet known to be a file, one in a file part, and an endless
  // value. File content is missing from the list because it isn't counted against this bound.
  const std::string heads[] = {
      "--BB\r\nX-Huge: ",
      "--BB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nX-Huge: ",
      "--BB\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n",
  };
  http::FormLimits smaller;
  smaller.memoryBytes = 1 << 20;
  smaller.countedMargin = 1 << 20;
  const struct {
    http::FormLimits limits;
    size_t bound;
  } cases[] = {{http::FormLimits{}, size_t(42) << 20}, {smaller, size_t(2) << 20}};
  for (const auto& c : cases) {
    for (const std::string& head : heads) {
      EndlessBody body(head);
      Outcome o = readForm(body, kType, c.limits);
      EXPECT_EQ(o.error, kTooLarge) << c.bound << " " << head;
      // The first limit shows that the reader didn't give up early, the second that it didn't read
      // far on. With the 2 MiB bound (2097152 bytes), served() has to lie between 2031616 and
      // 2359296.
      EXPECT_GT(body.served(), c.bound - (64u << 10)) << c.bound << " " << head;
      EXPECT_LT(body.served(), c.bound + (256u << 10)) << c.bound << " " << head;
    }
  }
}

}  // namespace
