#include "server/api/refusal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

#include "server/api/answers.h"
#include "tests/http/fake_writer.h"

namespace {

using server::api::Refused;

// A lower layer's failure can't be written as an answer directly: its code
// is an errno or an SQLite result code, not a status.
template <class F>
concept Writable = requires(http::ResponseWriter& w, const F& f) { server::api::writeFailure(w, f); };
static_assert(!Writable<base::Failure>);
static_assert(Writable<server::api::Refusal>);

// Codes that would be nonsense as a status (ENOENT is 2, SQLITE_BUSY 5),
// and ones that look like a status: each translates to a 500 with the text.
TEST(Refusal, LowerLayerCodesNeverBecomeTheStatus) {
  for (int code : {0, ENOENT, EACCES, 5, 19, 200, 404, 409}) {
    SCOPED_TRACE(code);
    for (const server::api::Refusal& refusal :
         {server::api::storeFailure(base::fail("database is locked", code)),
          server::api::systemFailure(base::fail("database is locked", code))}) {
      testing_http::FakeWriter w;
      server::api::writeFailure(w, refusal);
      EXPECT_EQ(w.status(), 500);
      EXPECT_EQ(w.body, "database is locked\n");
    }
  }
}

TEST(Refusal, SystemFailureNamesTheStep) {
  server::api::Refusal refusal =
      server::api::systemFailure(base::fail("open ../results/x: permission denied", EACCES), "Error saving file: ");
  EXPECT_EQ(refusal.status, Refused::Internal);
  EXPECT_EQ(refusal.text, "Error saving file: open ../results/x: permission denied");
}

TEST(Refusal, WritesItsOwnStatus) {
  for (Refused status : {Refused::BadRequest, Refused::NotFound, Refused::MethodNotAllowed, Refused::Conflict,
                         Refused::Internal}) {
    testing_http::FakeWriter w;
    server::api::writeFailure(w, server::api::refuse(status, "no"));
    EXPECT_EQ(w.status(), static_cast<int>(status));
    EXPECT_EQ(w.body, "no\n");
  }
}

}  // namespace
