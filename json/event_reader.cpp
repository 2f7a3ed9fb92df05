/*
 * Turns bytes into JSON events with a state machine instead of recursion. next() skips whitespace,
 * takes one byte and lets expect_ decide what that byte may begin; the helpers consume the rest of
 * the token and set the state for the following call. stack_ remembers which containers are open,
 * and text_ holds the latest key, string or number until another one is read. Once expect_ is Done
 * or Failed, next() repeats the same answer without touching the source.
 */
#include "json/event_reader.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace json {
namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

Event EventReader::next() {
  if (expect_ == Expect::Done) return Event::End;
  if (expect_ == Expect::Failed) return Event::Error;
  for (;;) {
    skipWhitespace();
    int c = src_.get();
    if (c < 0) return fail();
    switch (expect_) {
      case Expect::Value:
        return value(c);
      case Expect::ValueOrClose:
        // This state is set only right after '[', so "[]" passes, while a comma leads to Value and
        // "[1,]" fails on the bracket.
        return c == ']' ? close() : value(c);
      case Expect::KeyOrClose:
        return c == '}' ? close() : key(c);
      case Expect::Key:
        return key(c);
      case Expect::CommaOrClose: {
        bool inObject = stack_.back() == '{';
        if (c == ',') {
          expect_ = inObject ? Expect::Key : Expect::Value;
          // A comma yields no event of its own, so the loop goes on to the token after it.
          continue;
        }
        if (c == (inObject ? '}' : ']')) return close();
        return fail();
      }
      default:
        return fail();
    }
  }
}

bool EventReader::onlyWhitespaceRemains() {
  skipWhitespace();
  // peek() is also negative after a read failure, so failed() is needed to tell that from the
  // proper end.
  return src_.peek() < 0 && !src_.failed();
}

bool EventReader::skipValue(Event first) {
  if (first == Event::Error || first == Event::End) return false;
  if (first != Event::BeginObject && first != Event::BeginArray) return true;
  // The stack already includes the container that `first` opened, so the loop ends on its matching
  // close. For "[[1],2]" at the top, depth is 1: the inner close brings the stack back to 1 and
  // reading goes on, the outer one brings it to 0.
  std::size_t depth = stack_.size();
  while (stack_.size() >= depth) {
    Event e = next();
    if (e == Event::Error || e == Event::End) return false;
  }
  return true;
}

Event EventReader::value(int c) {
  switch (c) {
    case '{': return open('{');
    case '[': return open('[');
    case '"': return readString() ? completed(Event::String) : fail();
    case 't': return readLiteral("rue") ? completed(Event::True) : fail();
    case 'f': return readLiteral("alse") ? completed(Event::False) : fail();
    case 'n': return readLiteral("ull") ? completed(Event::Null) : fail();
    default: break;
  }
  if (c == '-' || isDigit(c)) return readNumber(c) ? completed(Event::Number) : fail();
  return fail();
}

Event EventReader::key(int c) {
  if (c != '"' || !readString()) return fail();
  skipWhitespace();
  if (src_.get() != ':') return fail();
  expect_ = Expect::Value;
  return Event::Key;
}

Event EventReader::open(char kind) {
  if (stack_.size() >= kMaxDepth) return fail();
  stack_ += kind;
  expect_ = kind == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
  return kind == '{' ? Event::BeginObject : Event::BeginArray;
}

Event EventReader::close() {
  // The states that lead here are set only while a container is open, so stack_ is never empty at
  // this point.
  char kind = stack_.back();
  stack_.pop_back();
  return completed(kind == '{' ? Event::EndObject : Event::EndArray);
}

// A value just ended: the top level is then done (and nothing more may be
// read), otherwise its container goes on.
Event EventReader::completed(Event e) {
  expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrClose;
  return e;
}

Event EventReader::fail() {
  expect_ = Expect::Failed;
  return Event::Error;
}

// Consumes the bytes that `keep` accepts, a buffered run at a time,
// appending them to text_ when `store`. Returns how many there were.
template <class Pred>
std::size_t EventReader::takeWhile(Pred keep, bool store) {
  std::size_t total = 0;
  for (;;) {
    std::string_view w = src_.window();
    std::size_t n = 0;
    while (n < w.size() && keep(static_cast<unsigned char>(w[n]))) ++n;
    if (store) text_.append(w.data(), n);
    src_.skip(n);
    total += n;
    // A byte refused inside the window ends the run, and an empty window means the source has
    // ended. A window accepted in full may continue in the next chunk, so it is followed by
    // another round.
    if (n < w.size() || w.empty()) return total;
  }
}

void EventReader::skipWhitespace() {
  takeWhile([](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; },
            false);
}

bool EventReader::readLiteral(const char* rest) {
  for (; *rest; ++rest) {
    // At the end get() gives -1, which equals no unsigned char, so a literal cut short fails here
    // too.
    if (src_.get() != static_cast<unsigned char>(*rest)) return false;
  }
  return true;
}

// number = [ minus ] int [ frac ] [ exp ]   (RFC 8259 section 6)
bool EventReader::readNumber(int first) {
  text_.clear();
  int c = first;
  if (c == '-') {
    text_ += '-';
    c = src_.get();
  }
  if (c == '0') {
    // No digits are taken after a leading zero. In "[01]" the number ends at 0, and next() then
    // refuses the 1 where it expects a comma or a bracket.
    text_ += '0';
  } else if (isDigit(c)) {
    text_ += static_cast<char>(c);
    readDigits(false);
  } else {
    return false;
  }
  // A number has no closing mark, so the byte after it is only peeked at: it may be the comma or
  // bracket that next() needs.
  if (src_.peek() == '.') {
    text_ += static_cast<char>(src_.get());
    if (!readDigits(true)) return false;
  }
  c = src_.peek();
  if (c == 'e' || c == 'E') {
    text_ += static_cast<char>(src_.get());
    c = src_.peek();
    if (c == '+' || c == '-') text_ += static_cast<char>(src_.get());
    if (!readDigits(true)) return false;
  }
  return true;
}

bool EventReader::readDigits(bool atLeastOne) {
  std::size_t n = takeWhile([](unsigned char c) { return isDigit(c); }, true);
  return n > 0 || !atLeastOne;
}

bool EventReader::readString() {
  text_.clear();
  char32_t pendingHigh = 0;  // an escaped high surrogate awaiting its pair
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  for (;;) {
    // Only an escape directly after a high surrogate can complete it, so a plain byte settles it
    // as U+FFFD before the run below is appended; later, the replacement would land after that
    // run. At the end, -1 becomes 255, which isn't plain, and get() below reports the failure.
    if (pendingHigh != 0 && plain(static_cast<unsigned char>(src_.peek()))) {
      text_ += text::utf8::kReplacement;
      pendingHigh = 0;
    }
    takeWhile(plain, true);
    int c = src_.get();
    if (c < 0) return false;
    if (c == '\\') {
      if (!readEscape(pendingHigh)) return false;
      continue;
    }
    // Reached by the closing quote, a control byte or a multi-byte lead: none of them can complete
    // the pair either.
    if (pendingHigh != 0) {
      text_ += text::utf8::kReplacement;
      pendingHigh = 0;
    }
    if (c == '"') return true;
    if (c < 0x20) return false;  // RFC 8259 section 7: must be escaped
    if (c < 0x80) {
      text_ += static_cast<char>(c);
    } else {
      readMultiByte(static_cast<unsigned char>(c));
    }
  }
}

bool EventReader::readEscape(char32_t& pendingHigh) {
  int c = src_.get();
  if (c != 'u') {
    if (pendingHigh != 0) {
      text_ += text::utf8::kReplacement;
      pendingHigh = 0;
    }
    switch (c) {
      case '"': text_ += '"'; return true;
      case '\\': text_ += '\\'; return true;
      case '/': text_ += '/'; return true;
      case 'b': text_ += '\b'; return true;
      case 'f': text_ += '\f'; return true;
      case 'n': text_ += '\n'; return true;
      case 'r': text_ += '\r'; return true;
      case 't': text_ += '\t'; return true;
      default: return false;
    }
  }
  char32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    int h = text::hexDigitValue(char(src_.get()));
    if (h < 0) return false;
    // Each hex digit adds four low bits: "0041" goes through 0, 0, 4 and ends at 0x41.
    unit = unit << 4 | static_cast<char32_t>(h);
  }
  if (pendingHigh != 0) {
    if (isLowSurrogate(unit)) {
      // Each half carries ten bits above 0x10000. For D83D then DE00 that is 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      text::utf8::append(text_, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
      pendingHigh = 0;
      return true;
    }
    // The waiting half is replaced, but the new unit still counts: it may be a high surrogate that
    // starts a pair of its own.
    text_ += text::utf8::kReplacement;
    pendingHigh = 0;
  }
  if (isHighSurrogate(unit)) {
    pendingHigh = unit;
  } else {
    text::utf8::append(text_, unit);  // a lone low surrogate comes out as U+FFFD
  }
  return true;
}

// Copies one valid UTF-8 sequence, or puts U+FFFD for each byte of an
// invalid or cut-short one. The byte that broke a sequence is left unread:
// it may be the closing quote or the start of the next character.
void EventReader::readMultiByte(unsigned char lead) {
  int n = text::utf8::sequenceLength(lead);
  if (n == 0) {
    text_ += text::utf8::kReplacement;
    return;
  }
  std::size_t start = text_.size();
  text_ += static_cast<char>(lead);
  for (int k = 1; k < n; ++k) {
    int c = src_.peek();
    if (c < 0 || !text::utf8::continuationFits(lead, k, static_cast<unsigned char>(c))) {
      // Takes back the partial copy; k is the number of bytes consumed so far. For E2 82 followed
      // by a quote, k is 2, so two replacements are written and the quote stays to end the string.
      text_.resize(start);
      for (int i = 0; i < k; ++i) text_ += text::utf8::kReplacement;
      return;
    }
    text_ += static_cast<char>(src_.get());
  }
}

}  // namespace json
