// Streamed decode of one JSON object from the front of a byte stream into
// the fields of a record.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "json/read_fn.h"

namespace json {

// Bytes taken in without the value being complete: beyond this the decode
// fails, so a hostile body can't make us buffer without bound.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

struct Field {
  std::string_view key;  // the field's JSON key
  std::variant<std::optional<double>*, std::string*> target;
};

// Reads exactly one JSON value from the front of the stream and stops: the
// bytes after it are never examined, and `read` isn't called again once
// the value is complete. The value must be an object or null (null stores
// nothing). A member goes to the field whose key equals its own; failing
// that, to the first field whose key matches ignoring ASCII case, where
// U+017F also matches s/S and U+212A (Kelvin) matches k/K. Other members
// are skipped, after a full syntax check. A null member value makes a
// number field absent and leaves a text field unchanged. Fails as
// "invalid JSON" on any fault, after which the fields must not be used.
base::Status decodeRecord(const ReadFn& read, std::span<const Field> fields);

}  // namespace json
