#include "server/api/refusal.h"

namespace server::api {

// Whatever the code of the failure, the answer is a 500: the code tells a
// caller inside the server what went wrong, never the client.
Refusal storeFailure(const base::Failure& failure) { return refuse(Refused::Internal, failure.text); }

Refusal systemFailure(const base::Failure& failure, std::string_view prefix) {
  std::string text(prefix);
  text += failure.text;
  return refuse(Refused::Internal, std::move(text));
}

}  // namespace server::api
