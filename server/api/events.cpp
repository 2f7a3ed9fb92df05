// GET /api/catalogue/events: the catalogue's changes as they happen, as a
// stream of server-sent events (text/event-stream). The connection stays
// with its event loop like an idle one; the listener below pulls from the
// shared ring of events whenever the socket has room.
#include "http/event_stream.h"
#include "server/api/catalogue_routes.h"

namespace server::api {
namespace {

using catalogue::ChangeEvents;

class ChangeListener final : public http::StreamSource, public catalogue::ChangeWaiter {
 public:
  ChangeListener(ChangeEvents& events, ChangeEvents::Cursor cursor, std::string opening)
      : events_(events), cursor_(cursor), opening_(std::move(opening)) {}

  Pull pull(std::string& out, size_t room) override {
    if (!opening_.empty()) {
      out += opening_;
      std::string().swap(opening_);
      return Pull::More;
    }
    std::shared_ptr<ChangeWaiter> self = std::static_pointer_cast<ChangeListener>(shared_from_this());
    switch (events_.read(cursor_, out, room, self)) {
      case ChangeEvents::Read::More: return Pull::More;
      case ChangeEvents::Read::CaughtUp: return Pull::Waiting;
      case ChangeEvents::Read::TooFarBehind: return Pull::End;
    }
    return Pull::End;
  }

  bool keepsUp() override {
    return events_.watch(cursor_, std::static_pointer_cast<ChangeListener>(shared_from_this()));
  }

  // From the publishing thread: the loop pulls again.
  void wake() override { StreamSource::wake(); }

 private:
  ChangeEvents& events_;
  ChangeEvents::Cursor cursor_;  // only the loop's thread touches it
  std::string opening_;
};

}  // namespace

void streamChangeEvents(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  if (!cat.changes) {
    w.writeHeader(200);
    return;
  }
  std::string opening;
  ChangeEvents::Cursor cursor = cat.changes->start(r.headers.get("Last-Event-ID"), opening);
  // Where the connection can't hold a stream the answer ends with its head.
  (void)w.streamFrom(std::make_shared<ChangeListener>(*cat.changes, cursor, std::move(opening)));
}

}  // namespace server::api
