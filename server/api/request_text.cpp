/*
 * Gathers a request body into a string in pieces of up to 64 KiB, checking the declared length
 * first and then the bytes really read.
 */
#include "server/api/request_text.h"

namespace server::api {

bool readWholeBody(http::Request& r, int64_t limit, std::string& out) {
  int64_t declared = r.body->declaredLength();
  if (declared > limit) return false;
  if (declared > 0) out.reserve(size_t(declared));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = r.body->read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    if (int64_t(out.size()) + n > limit) return false;
    out.append(buf, size_t(n));
  }
}

}  // namespace server::api
