/*
 * Pins which argument lists get a text answer, with the program then having nothing more to do,
 * and which give nullopt, along with the wording of that text.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(InformationalAnswer, HelpAndVersionAnswerAnythingElseGoesOn) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> answer;
  };
  // Matching is exact and case-sensitive, so "--HELP" and "--versions" both give nullopt.
  const Case cases[] = {
      {{"korvanel", "--help"}, usage_text()},
      {{"korvanel", "-h"}, usage_text()},
      {{"korvanel", "--minimized", "--version"}, "Korvanel 0.1.3\n"},
      {{"korvanel", "--version", "--help"}, "Korvanel 0.1.3\n"},  // the first one counts
      {{"korvanel"}, std::nullopt},
      {{"korvanel", "--minimized"}, std::nullopt},
      {{"korvanel", "--HELP", "--versions", "help"}, std::nullopt},
      {{"--help"}, std::nullopt},  // the program's own path is no option
  };
  for (const Case& c : cases) {
    // back() needs a non-empty list, so each row holds at least one argument.
    EXPECT_EQ(informational_answer(c.args), c.answer) << c.args.back();
  }
}

TEST(InformationalAnswer, TheUsageNamesTheOptionsAndWhereTheDataLives) {
  const std::string usage = usage_text();
  EXPECT_TRUE(usage.starts_with("Usage: korvanel [--minimized]\n"));
  for (const char* part : {"--minimized", "--help", "--version", "com.korvanel.app"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  // Adjacent literals join at compile time, so KORVANEL_VERSION must itself be a string literal.
  EXPECT_EQ(version_text(), "Korvanel " KORVANEL_VERSION "\n");
}

}  // namespace
}  // namespace korvanel
