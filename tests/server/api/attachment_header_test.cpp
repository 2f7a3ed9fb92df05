// The download name of an archive, as browsers and curl read it.
#include "server/api/attachment_header.h"

#include <gtest/gtest.h>

namespace {

TEST(AttachmentHeader, PlainNamesAloneAndEveryOtherWithItsExactForm) {
  struct Case {
    const char* name;
    const char* header;
  };
  const Case cases[] = {
      {"simulation_3.zip", "attachment; filename=\"simulation_3.zip\""},
      {"run a.zip", "attachment; filename=\"run a.zip\""},
      {"Lauf M\xC3\xA4rz.zip", "attachment; filename=\"Lauf M__rz.zip\"; filename*=UTF-8''Lauf%20M%C3%A4rz.zip"},
      // Quote, backslash and control bytes never reach the quoted form.
      {"a\"b\\c\x01.zip", "attachment; filename=\"a_b_c_.zip\"; filename*=UTF-8''a%22b%5Cc%01.zip"},
      {"50%;x=y.zip", "attachment; filename=\"50%;x=y.zip\""},
      {"\xE6\x97\xA5'(*).zip", "attachment; filename=\"___'(*).zip\"; filename*=UTF-8''%E6%97%A5%27%28%2A%29.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::api::attachmentDisposition(c.name), c.header) << c.name;
}

}  // namespace
