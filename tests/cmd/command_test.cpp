/*
 * Tests the cmd::Command parser on a small tree: a root "tool" with persistent flags and a
 * subcommand "run" with local flags, all writing into one Settings value. Execute runs the root
 * over a word list and captures both streams through open_memstream, so each test checks the
 * status, the two outputs, the parsed settings and whether run's action was reached. The cases
 * cover help and usage layout, flag forms, list values, positional words, parser and action
 * errors, and where forEachFlagValue finds each flag's value.
 */
#include "cmd/command.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::cmd {
namespace {

// The flags write their parsed values straight into these fields, so tests read the result of
// parsing here.
struct Settings {
  std::string host;
  int port = 0;
  bool verbose = false;
  std::string password;
  std::vector<std::string> names;
  bool dryRun = false;
  std::string out;
};

// What one Execute call returned and what it wrote to its two streams.
struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

// A small tree shaped like the real one: a root with persistent flags and a
// subcommand `run` with flags of its own, whose action records its call.
class CommandTest : public ::testing::Test {
 protected:
  // Rebuilding the whole tree clears the recorded call and gives the flags their defaults again;
  // FlagForms calls it once per case for that.
  void SetUp() override {
    ran_ = nullptr;
    words_.clear();
    root_ = std::make_unique<Command>("tool", "Does things", "tool does things.\nSecond line.");
    // The root's persistent flags are accepted before and after run and appear under "Global
    // Flags:" in run's usage.
    FlagSet global = root_->PersistentFlags();
    global.StringVar(&s_.host, "host", 'H', "localhost", "Host name");
    global.IntVar(&s_.port, "port", 'P', 3306, "Port");
    global.BoolVar(&s_.verbose, "verbose", 'v', false, "Verbose output");
    global.StringVar(&s_.password, "password", 'p', "", "Password").secret = true;
    Command& run = root_->AddCommand(
        "run", "Runs it", "", [this](Command& c, const std::vector<std::string>& words) -> Status {
          ran_ = &c;
          words_ = words;
          if (actionError_) return Fail(*actionError_);
          return Ok();
        });
    FlagSet local = run.Flags();
    local.StringListVar(&s_.names, "names", 'n', {}, "Names to use");
    local.BoolVar(&s_.dryRun, "dry-run", 0, false, "Change nothing\nand say so");
    local.StringVar(&s_.out, "out", 'o', "./out", "Output directory");
    run_ = &run;
  }

  // open_memstream gives FILE streams that collect into heap buffers; their pointers and lengths
  // are settled only once the streams are closed, so fclose comes before copying, and the buffers
  // are freed afterwards.
  Outcome Execute(const std::vector<std::string>& args) {
    char* outBuf = nullptr;
    char* errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    std::FILE* out = open_memstream(&outBuf, &outLen);
    std::FILE* err = open_memstream(&errBuf, &errLen);
    Outcome o{root_->Execute(args, out, err), "", ""};
    std::fclose(out);
    std::fclose(err);
    o.out.assign(outBuf, outLen);
    o.err.assign(errBuf, errLen);
    std::free(outBuf);
    std::free(errBuf);
    return o;
  }

  Settings s_;
  std::unique_ptr<Command> root_;
  Command* run_ = nullptr;
  Command* ran_ = nullptr;
  std::vector<std::string> words_;
  std::optional<std::string> actionError_;
};

// The root's help lists its persistent flags plus -h under "Flags:", ordered by long name, with
// the column width set by the longest entry.
constexpr char kRootHelp[] =
    "tool does things.\n"
    "Second line.\n"
    "\n"
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  run         Runs it\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for tool\n"
    "  -H, --host string       Host name (default \"localhost\")\n"
    "  -p, --password string   Password\n"
    "  -P, --port int          Port (default 3306)\n"
    "  -v, --verbose           Verbose output\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// Local and global flags are aligned separately; a description with a newline continues under the
// description column, and --dry-run, which has no shorthand, is indented past the shorthand's
// place.
constexpr char kRunUsage[] =
    "Usage:\n"
    "  tool run [flags]\n"
    "\n"
    "Flags:\n"
    "      --dry-run         Change nothing\n"
    "                        and say so\n"
    "  -h, --help            help for run\n"
    "  -n, --names strings   Names to use\n"
    "  -o, --out string      Output directory (default \"./out\")\n"
    "\n"
    "Global Flags:\n"
    "  -H, --host string       Host name (default \"localhost\")\n"
    "  -p, --password string   Password\n"
    "  -P, --port int          Port (default 3306)\n"
    "  -v, --verbose           Verbose output\n";

TEST_F(CommandTest, HelpAndUsageLayout) {
  EXPECT_EQ(root_->HelpText(), kRootHelp);
  EXPECT_EQ(run_->UsageText(), kRunUsage);
  EXPECT_EQ(run_->HelpText(), std::string("Runs it\n\n") + kRunUsage);
}

TEST_F(CommandTest, HelpGoesToStandardOutputAndRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string help;
  };
  // Help anywhere wins over running: with -h before run, the later -o x is still parsed as run's
  // flag and nothing runs.
  const Case cases[] = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"-v", "--port", "1"}, kRootHelp},  // no subcommand: the root only shows its help
      {{"run", "--help"}, std::string("Runs it\n\n") + kRunUsage},
      {{"-h", "run", "-o", "x"}, std::string("Runs it\n\n") + kRunUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Execute(c.args);
    EXPECT_TRUE(o.status);
    EXPECT_EQ(o.out, c.help);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(ran_, nullptr);
  }
}

TEST_F(CommandTest, ListValuesAccumulateInOrderWithoutEmptyNames) {
  // Values split on commas and empty items are dropped: "c,a" gives c and a, the empty value
  // nothing, ",b,," gives b, "--names=" nothing and "--names=d" gives d.
  Outcome o = Execute({"run", "-n", "c,a", "--names", "", "-n", ",b,,", "--names=", "--names=d"});
  ASSERT_TRUE(o.status) << o.err;
  EXPECT_EQ(s_.names, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST_F(CommandTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string host, password, out;
    int port;
    bool verbose, dryRun;
  };
  const Case cases[] = {
      // Defaults.
      {{"run"}, "localhost", "", "./out", 3306, false, false},
      // Global flags before and after the subcommand name; the last value wins.
      {{"-H", "a", "run", "-P", "7", "--host=b", "-v"}, "b", "", "./out", 7, true, false},
      // A cluster of switches ending in a value flag, with the value attached or next.
      {{"run", "-vpsecret"}, "localhost", "secret", "./out", 3306, true, false},
      {{"-vp", "se cret", "run"}, "localhost", "se cret", "./out", 3306, true, false},
      // A value is taken whatever it looks like.
      {{"run", "-p", "-v", "-o", "--dry-run"}, "localhost", "-v", "--dry-run", 3306, false, false},
      // An empty attached value is a value: the next word stays a word.
      {{"--password=", "run", "--out=", "--dry-run"}, "localhost", "", "", 3306, false, true},
      {{"run", "--verbose=false", "--dry-run=true"}, "localhost", "", "./out", 3306, false, true},
      // "[...]" is no list syntax.
      {{"run", "-p", "[x,y]"}, "localhost", "[x,y]", "./out", 3306, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Rebuilding the tree keeps the values and call of the previous case from carrying over.
    SetUp();
    Outcome o = Execute(c.args);
    ASSERT_TRUE(o.status) << o.err;
    EXPECT_EQ(ran_, run_);
    EXPECT_EQ(s_.host, c.host);
    EXPECT_EQ(s_.password, c.password);
    EXPECT_EQ(s_.out, c.out);
    EXPECT_EQ(s_.port, c.port);
    EXPECT_EQ(s_.verbose, c.verbose);
    EXPECT_EQ(s_.dryRun, c.dryRun);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CommandTest, PositionalWordsGoToTheAction) {
  // Flags are parsed anywhere among the words: -v after a word still sets verbose, a second run is
  // a plain word, and -- ends the flags so -x is passed on.
  Outcome o = Execute({"run", "one", "-v", "run", "--", "-x"});
  ASSERT_TRUE(o.status) << o.err;
  EXPECT_EQ(ran_, run_);
  EXPECT_EQ(words_, (std::vector<std::string>{"one", "run", "-x"}));
  EXPECT_TRUE(s_.verbose);
}

TEST_F(CommandTest, ParserErrorsPrintTheUsageOfTheCommand) {
  std::string rootUsage = root_->UsageText();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const std::string* usage;
  };
  const std::string runUsage = kRunUsage;
  // The printed usage is that of the command the words lead to, even when the bad flag comes
  // before run; --bogus=secret reports only the name, and -vxpsecret fails at x before p would
  // take its value.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus", &rootUsage},
      {{"run", "words", "--bogus=secret"}, "unknown flag: --bogus", &runUsage},
      {{"--bogus", "run"}, "unknown flag: --bogus", &runUsage},
      {{"run", "-x"}, "unknown shorthand flag: 'x'", &runUsage},
      {{"run", "-vxpsecret"}, "unknown shorthand flag: 'x'", &runUsage},
      {{"run", "-P", "abc"},
       "invalid argument \"abc\" for \"-P, --port\" flag: not an integer",
       &runUsage},
      {{"--port=3306x", "run"},
       "invalid argument \"3306x\" for \"-P, --port\" flag: not an integer",
       &runUsage},
      {{"run", "-P", "99999999999"},
       "invalid argument \"99999999999\" for \"-P, --port\" flag: value out of range",
       &runUsage},
      {{"run", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean",
       &runUsage},
      {{"run", "-o"}, "flag needs an argument: 'o' in -o", &runUsage},
      {{"run", "-vp"}, "flag needs an argument: 'p' in -vp", &runUsage},
      {{"run", "--out"}, "flag needs an argument: --out", &runUsage},
      {{"--host"}, "flag needs an argument: --host", &rootUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Execute(c.args);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), c.message);
    // Command::Execute prints the message once, followed by the usage; the repeated message in the
    // binary's output is not written here.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + *c.usage + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ran_, nullptr);
  }
}

TEST_F(CommandTest, UnknownCommand) {
  // The first word that is not a flag is taken as the command name, so the later run and -h never
  // take effect.
  for (const auto& args : {std::vector<std::string>{"nope"}, {"-v", "nope", "run", "-h"}}) {
    Outcome o = Execute(args);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), "unknown command \"nope\" for \"tool\"");
    EXPECT_EQ(o.err,
              "Error: unknown command \"nope\" for \"tool\"\nRun 'tool --help' for usage.\n");
    EXPECT_EQ(ran_, nullptr);
  }
}

TEST_F(CommandTest, ActionErrorIsReportedWithUsageAndReturnedWhole) {
  Command& other = root_->AddCommand("fail", "Fails", "", [](Command&, const auto&) -> Status {
    // Wrapped puts a prefix on the message while the status still carries the server error's
    // number.
    return Wrapped("connecting: ", Error::Server(1045, "28000", "Access denied"));
  });
  Outcome o = Execute({"fail", "-v"});
  ASSERT_FALSE(o.status);
  const std::string message = "connecting: Error 1045 (28000): Access denied";
  EXPECT_EQ(o.status.error().message(), message);
  EXPECT_EQ(o.status.error().serverNumber(), 1045u);
  // Action errors print the usage of the command that failed, as parser errors do.
  EXPECT_EQ(o.err, "Error: " + message + "\n" + other.UsageText() + "\n");
}

TEST_F(CommandTest, FlagValuesAreFoundAsTheParserReadsThem) {
  struct Found {
    size_t index, offset;
    std::string flag;
  };
  // Index is the word's position and offset is where its value starts: -Hh has host's value at 2,
  // --port=1 at 7 after the name and equals sign, -vno has names' value "o" at 3, and --out takes
  // the next word -p whole. After -- the -p is a plain word, so the password flag is never found.
  std::vector<std::string_view> args = {"-Hh", "--port=1", "x",  "run", "-vno", "a",
                                        "-v",  "--out",    "-p", "--",  "-p",   "y"};
  std::vector<Found> found;
  forEachFlagValue(*root_, args, [&](size_t index, size_t offset, const Flag& flag) {
    found.push_back({index, offset, flag.name});
  });
  std::vector<Found> want = {{0, 2, "host"}, {1, 7, "port"}, {4, 3, "names"}, {8, 0, "out"}};
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(found[i].index, want[i].index) << i;
    EXPECT_EQ(found[i].offset, want[i].offset) << i;
    EXPECT_EQ(found[i].flag, want[i].flag) << i;
  }
}

}  // namespace
}  // namespace corvane::cmd
