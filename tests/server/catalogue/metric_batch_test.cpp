/*
 * Feeds JSON bodies to decodeMetricBatch and checks the columns it returns or the exact error
 * text, which names the place of the fault. Bodies go in through a json::ByteSource, either as one
 * string or one byte at a time. The tests cover accepted forms, then a table of faults, then the
 * limit on points in one batch.
 */
#include "server/catalogue/metric_batch.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using server::catalogue::decodeMetricBatch;
using server::catalogue::MetricBatch;

base::Result<MetricBatch> decode(const std::string& body) {
  json::ByteSource src(body);
  return decodeMetricBatch(src);
}

// The same body read one byte at a time from a stream, as a slow client
// sends it: the outcome must not depend on where the chunks end.
base::Result<MetricBatch> decodeByteByByte(const std::string& body) {
  size_t at = 0;
  // Keeps to the contract of read(2): the count of bytes given, and 0 at the end of the body. The
  // position lives outside the lambda and is captured by reference, so each call goes on where the
  // last one stopped.
  json::ReadFn read = [&](char* buf, size_t n) -> ssize_t {
    if (n == 0 || at == body.size()) return 0;
    buf[0] = body[at++];
    return 1;
  };
  json::ByteSource src(read, body.size() + 1);
  return decodeMetricBatch(src);
}

TEST(DecodeMetricBatch, ColumnsInAnyMemberOrder) {
  // The first metric gives its values before its key and steps, the second starts with its times.
  // Unknown members are skipped at both levels, nested lists included. The step 9007199254740991
  // is 2^53 - 1, the largest one accepted, and 4.0 passes as a step because its value is whole.
  const std::string body =
      R"({"other":[{"x":[1]}],"metrics":[{"value":[0.5,-2e-3,1E2],"key":"loss/train","step":[0,1,9007199254740991]},)"
      R"({"key":"acc","time":[1.5],"step":[4.0],"value":[1],"extra":{"a":[]}}]})";
  for (const auto& got : {decode(body), decodeByteByByte(body)}) {
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->columns.size(), 2u);
    // Points are counted per step, not per number: three in the first column and one in the
    // second, whose time adds none.
    EXPECT_EQ(got->points, 4u);
    EXPECT_EQ(got->columns[0].key, "loss/train");
    EXPECT_EQ(got->columns[0].steps, (std::vector<int64_t>{0, 1, 9007199254740991}));
    EXPECT_EQ(got->columns[0].values, (std::vector<double>{0.5, -0.002, 100}));
    // Times are optional: the column stays empty when the member is absent, and has to match the
    // others in length when it is there.
    EXPECT_TRUE(got->columns[0].times.empty());
    EXPECT_EQ(got->columns[1].steps, (std::vector<int64_t>{4}));
    EXPECT_EQ(got->columns[1].times, (std::vector<double>{1.5}));
  }
}

TEST(DecodeMetricBatch, EachFaultNamedWithItsPlace) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Places count from 0 in both the metric and its column, so steps of [0,-1] fail at
  // metrics[0].step[1]. Blanks and control characters go beyond ASCII, as U+00A0 and U+0085 show,
  // and the key's limit is in bytes. 1e999 is valid JSON but too large for a double: as a step it
  // is reported as 2^53 or more, as a value as not finite. NaN isn't JSON at all, so its error
  // names no place, and neither does text after the closing brace.
  const Case cases[] = {
      {R"([1])", "body: not a JSON object"},
      {R"({})", "metrics: missing"},
      {R"({"metrics":{}})", "metrics: not a list"},
      {R"({"metrics":[3]})", "metrics[0]: not an object"},
      {R"({"metrics":[{"step":[],"value":[]}]})", "metrics[0].key: missing"},
      {R"({"metrics":[{"key":7,"step":[],"value":[]}]})", "metrics[0].key: not a text"},
      {R"({"metrics":[{"key":"","step":[],"value":[]}]})", "metrics[0].key: empty"},
      {R"({"metrics":[{"key":" a","step":[],"value":[]}]})", "metrics[0].key: has leading or trailing blanks"},
      {R"({"metrics":[{"key":"a\u00a0","step":[],"value":[]}]})", "metrics[0].key: has leading or trailing blanks"},
      {R"({"metrics":[{"key":"a\tb","step":[],"value":[]}]})", "metrics[0].key: holds a control character"},
      {R"({"metrics":[{"key":"a\u0085b","step":[],"value":[]}]})", "metrics[0].key: holds a control character"},
      {"{\"metrics\":[{\"key\":\"a\xff\",\"step\":[],\"value\":[]}]}", "metrics[0].key: not UTF-8"},
      {R"({"metrics":[{"key":")" + std::string(251, 'k') + R"(","step":[],"value":[]}]})",
       "metrics[0].key: over 250 bytes"},
      {R"({"metrics":[{"key":"a","value":[]}]})", "metrics[0].step: missing"},
      {R"({"metrics":[{"key":"a","step":[]}]})", "metrics[0].value: missing"},
      {R"({"metrics":[{"key":"a","step":[0,1],"value":[1]}]})",
       "metrics[0]: columns of unequal length (2 steps, 1 values)"},
      {R"({"metrics":[{"key":"a","step":[0],"value":[1],"time":[1,2]}]})",
       "metrics[0]: columns of unequal length (1 steps, 1 values, 2 times)"},
      {R"({"metrics":[{"key":"a","step":[0,-1],"value":[1,2]}]})", "metrics[0].step[1]: negative step"},
      {R"({"metrics":[{"key":"a","step":[0.5],"value":[1]}]})", "metrics[0].step[0]: fractional step"},
      {R"({"metrics":[{"key":"a","step":[9007199254740992],"value":[1]}]})",
       "metrics[0].step[0]: step of 2^53 or more"},
      {R"({"metrics":[{"key":"a","step":[1e999],"value":[1]}]})", "metrics[0].step[0]: step of 2^53 or more"},
      {R"({"metrics":[{"key":"a","step":["1"],"value":[1]}]})", "metrics[0].step[0]: not a number"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[1e999]}]})", "metrics[0].value[0]: not a finite number"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[-1e999]}]})", "metrics[0].value[0]: not a finite number"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[null]}]})", "metrics[0].value[0]: not a number"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[1],"time":[1e400]}]})",
       "metrics[0].time[0]: not a finite number"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[NaN]}]})", "Invalid JSON"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[1]}]} x)", "Invalid JSON"},
      {R"({"metrics":[{"key":"a","step":[1],"value":[1])", "Invalid JSON"},
  };
  for (const Case& c : cases) {
    base::Result<MetricBatch> got = decode(c.body);
    // Has to stop the test here, since the next line asks for the error of a result that must have
    // failed.
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error(), c.text) << c.body;
  }
}

TEST(DecodeMetricBatch, AMillionPointsAndNoMore) {
  // Builds one metric with n points; for n = 3 the steps are 0,0,0 and the values 1,1,1. Equal
  // steps within a column are therefore accepted.
  auto body = [](size_t n) {
    std::string steps, values;
    for (size_t i = 0; i < n; ++i) {
      steps += (i ? ",0" : "0");
      values += (i ? ",1" : "1");
    }
    return R"({"metrics":[{"key":"a","step":[)" + steps + R"(],"value":[)" + values + "]}]}";
  };
  base::Result<MetricBatch> full = decode(body(server::catalogue::kMaxBatchPoints));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->points, server::catalogue::kMaxBatchPoints);
  // One point past the limit refuses the whole batch; nothing is cut down to fit. The text below
  // spells the limit out in digits, apart from the constant used here.
  base::Result<MetricBatch> over = decode(body(server::catalogue::kMaxBatchPoints + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "metrics: more than 1,000,000 points in one batch");
}

}  // namespace
