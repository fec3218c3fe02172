#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/root.h"

namespace corvane::cmd {
namespace {

// Runs scrubPassword over a copy of `args` (the program name is added in
// front) and returns the arguments as they are afterwards.
std::vector<std::string> scrubbed(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {"corvane"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  scrubPassword(static_cast<int>(storage.size()), argv.data());
  std::vector<std::string> out;
  for (size_t i = 1; i < storage.size(); ++i) out.emplace_back(argv[i]);
  return out;
}

TEST(ScrubPasswordTest, WipesEveryFormOfThePasswordValue) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in, want;
  };
  const Case cases[] = {
      {{"export", "-p", "secret"}, {"export", "-p", "xxxxxx"}},
      {{"-psecret", "export"}, {"-pxxxxxx", "export"}},
      {{"export", "--password", "pass word"}, {"export", "--password", "xxxxxxxxx"}},
      {{"--password=secret", "export"}, {"--password=xxxxxx", "export"}},
      {{"export", "-vpsecret"}, {"export", "-vpxxxxxx"}},
      {{"-qvp", "secret", "export"}, {"-qvp", "xxxxxx", "export"}},
      {{"export", "--no-data", "-p", "-v"}, {"export", "--no-data", "-p", "xx"}},
      {{"export", "-p", "a", "-d", "x", "--password=bb"},
       {"export", "-p", "x", "-d", "x", "--password=xx"}},
      // A letter no flag has does not hide the password behind it.
      {{"export", "-xpsecret"}, {"export", "-xpxxxxxx"}},
      // Values of other flags, even when they look like the password flag.
      {{"-upsecret", "export"}, {"-upsecret", "export"}},
      {{"-u", "-p", "export"}, {"-u", "-p", "export"}},
      {{"export", "-dpsecret", "-o", "--password"}, {"export", "-dpsecret", "-o", "--password"}},
      // No value, an empty value, or after the end of the flags.
      {{"export", "-p"}, {"export", "-p"}},
      {{"--password=", "export"}, {"--password=", "export"}},
      {{"export", "--", "-p", "secret"}, {"export", "--", "-p", "secret"}},
      {{"export", "secret"}, {"export", "secret"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrubbed(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(ScrubPasswordTest, NoArguments) {
  char name[] = "corvane";
  char* argv[] = {name, nullptr};
  scrubPassword(1, argv);
  EXPECT_STREQ(argv[0], "corvane");
}

}  // namespace
}  // namespace corvane::cmd
