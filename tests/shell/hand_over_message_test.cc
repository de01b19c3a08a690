/*
 * Sends argument lists and a working folder through encode_hand_over and back through
 * decode_hand_over, then gives the decoder text that is no hand-over. The encoder ends its message
 * with a newline which the decoder is not given, so the round trip cuts it off in between.
 */
#include "shell/hand_over_message.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(HandOverMessage, ArgumentsAndFolderComeBackAsSentOnOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nortwick-desktop"},
      {"C:\\Program Files\\nortwick-desktop.exe", "--quit"},
      {"/usr/bin/nortwick", "two\nlines", "quote \" and \\ back", "测试", ""},
  };
  for (const auto& args : cases) {
    const std::string line = encode_hand_over(args, "D:\\用户\\测试");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ('\n', line.back());
    // The closing newline has to be the only one, or a reader that splits on lines would cut the
    // message at "two\nlines".
    EXPECT_EQ(std::string::npos, line.substr(0, line.size() - 1).find('\n')) << line;
    auto back = decode_hand_over(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(args, back->args);
    EXPECT_EQ("D:\\用户\\测试", back->cwd);
  }
}

TEST(HandOverMessage, WhatIsNoHandOver) {
  for (std::string_view line : {"", "ok", "[\"--quit\"]", "{\"args\":", "null"}) {
    EXPECT_FALSE(decode_hand_over(line)) << line;
  }
  // Parts of the wrong kind are left out; the rest still counts.
  auto partial = decode_hand_over(R"({"args":["a",1,null,"b"],"cwd":7})");
  ASSERT_TRUE(partial);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), partial->args);
  EXPECT_EQ("", partial->cwd);
  // A bare string is not taken as a list of one: the message counts, with no arguments.
  auto no_list = decode_hand_over(R"({"args":"--quit"})");
  ASSERT_TRUE(no_list);
  EXPECT_TRUE(no_list->args.empty());
}

}  // namespace
}  // namespace shell
