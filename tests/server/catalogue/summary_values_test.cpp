/*
 * Tests readSummaryValues, which turns a run's summary.json into a map from dotted paths to
 * numbers. Each test gets an empty run folder and can rewrite the file between two reads.
 */
#include "server/catalogue/summary_values.h"
#include "server/catalogue/fault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace server::catalogue {
namespace {

class SummaryValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("summary_values_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "run");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& text) { std::ofstream(root_ / "run" / "summary.json") << text; }
  base::Result<std::shared_ptr<const SummaryValues>> read() { return readSummaryValues(root_.string(), "run"); }

  std::filesystem::path root_;
};

TEST_F(SummaryValuesTest, NumericLeavesByDottedPath) {
  // Strings, booleans, arrays and null give no value. Nested names are joined by dots, while a key
  // that itself holds a dot, "b.c", stays as written.
  write(R"({"coverage_final":0.93,"loss":{"train":{"last":0.1},"name":"x"},"ok":true,"steps":[1,2],"n":null,
            "b.c":2})");
  auto values = read();
  ASSERT_TRUE(values.ok()) << values.error();
  ASSERT_TRUE(*values);
  EXPECT_EQ(**values, (SummaryValues{{"b.c", 2}, {"coverage_final", 0.93}, {"loss.train.last", 0.1}}));
}

TEST_F(SummaryValuesTest, NoFileNoValuesAndAChangedFileIsReadAgain) {
  auto none = read();
  ASSERT_TRUE(none.ok());
  // A missing file is no error: the result is ok and holds a null pointer.
  EXPECT_FALSE(*none);
  write(R"({"a":1})");
  EXPECT_EQ(**read(), (SummaryValues{{"a", 1}}));
  write(R"({"a":2,"bb":3})");  // another size: another file to the cache
  EXPECT_EQ(**read(), (SummaryValues{{"a", 2}, {"bb", 3}}));
}

TEST_F(SummaryValuesTest, RefusesWhatIsNoObject) {
  write("[1,2]");
  auto got = read();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.code(), server::catalogue::kRefusedInput);
  // A recursive parser without a depth limit could run out of stack on this many brackets, but the
  // read must return an error.
  std::string deep(100000, '[');
  write("{\"a\":" + deep);
  EXPECT_FALSE(read().ok());
}

}  // namespace
}  // namespace server::catalogue
