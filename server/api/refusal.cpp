#include "server/api/refusal.h"

#include "server/catalogue/fault.h"

namespace server::api {

// Whatever the code of the failure, the answer is a 500: the code tells a
// caller inside the server what went wrong, never the client.
Refusal storeFailure(const base::Failure& failure) { return refuse(Refused::Internal, failure.text); }

Refusal systemFailure(const base::Failure& failure, std::string_view prefix) {
  std::string text(prefix);
  text += failure.text;
  return refuse(Refused::Internal, std::move(text));
}

Refusal catalogueFailure(const base::Failure& failure) {
  switch (failure.code) {
    case catalogue::kRefusedInput: return refuse(Refused::BadRequest, failure.text);
    case catalogue::kRunGone: return refuse(Refused::NotFound, "Simulation not found");
    case catalogue::kChangedWhileRead: return refuse(Refused::Unavailable, failure.text);
    default: return refuse(Refused::Internal, failure.text);
  }
}

}  // namespace server::api
