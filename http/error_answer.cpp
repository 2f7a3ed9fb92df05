#include "http/error_answer.h"

#include <string>

namespace http {

void writeError(ResponseWriter& w, std::string_view message, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  // The whole answer: a client gone by now is the connection's to notice.
  (void)w.write(body);
}

}  // namespace http
