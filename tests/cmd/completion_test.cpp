#include "cmd/completion.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/manpage.h"
#include "cmd/root.h"
#include "support/scratch_dir.h"

namespace corvane::cmd {
namespace {

using testing::ScratchDir;

// The part of `text` from `from` up to the next `to` (or the end).
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  size_t start = text.find(from);
  if (start == std::string::npos) return "";
  size_t end = text.find(to, start + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Roff text read back as plain text: "\-" is "-".
std::string unroff(std::string text) {
  for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a line of `text` holds every one of `parts`.
bool hasLine(const std::string& text, const std::vector<std::string>& parts) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

// The names that name a flag in a script or page: "--output" and "-o".
std::vector<std::string> flagNames(const Flag& f) {
  std::vector<std::string> names = {"--" + f.name};
  if (f.shorthand != 0) names.push_back(std::string("-") + f.shorthand);
  return names;
}

// Every flag of every command of the real tree is in the bash, zsh and fish
// scripts and in the manual page, each in the part that belongs to its
// command: a flag added to the table cannot be left out of them.
TEST(CompletionTest, EveryFlagOfEveryCommandIsCompletedAndDocumented) {
  std::unique_ptr<Command> root = NewRootCommand();
  std::string bash = BashCompletion(*root);
  std::string zsh = ZshCompletion(*root);
  std::string fish = FishCompletion(*root);
  auto page = ManPage(*root, readFile(CORVANE_SOURCE_DIR "/man/corvane.1.in"), "9.9.9");
  ASSERT_TRUE(page) << page.error().message();
  std::string man = unroff(*page);
  EXPECT_NE(man.find("corvane 9.9.9"), std::string::npos);

  std::vector<const Command*> commands = {root.get()};
  for (const auto& c : root->commands()) commands.push_back(c.get());
  for (const Command* c : commands) {
    bool isRoot = c == root.get();
    std::string bashPart = isRoot ? section(bash, "    \"\")", "      ;;")
                                  : section(bash, "    " + c->name() + ")", "      ;;");
    std::string zshPart = isRoot ? section(zsh, "_arguments -C", "'1: :->command'")
                                 : section(zsh, "        " + c->name() + ")", "          ;;");
    std::string manPart = isRoot ? section(man, ".SH GLOBAL OPTIONS", ".SH ")
                                 : section(man, ".SS \"" + c->Path() + "\"", ".S");
    ASSERT_FALSE(bashPart.empty()) << c->Path();
    std::replace(bashPart.begin(), bashPart.end(), '"', ' ');
    ASSERT_FALSE(zshPart.empty()) << c->Path();
    ASSERT_FALSE(manPart.empty()) << c->Path();
    std::vector<const Flag*> accepted = c->localFlags();
    if (!isRoot) {
      for (const Flag* f : c->inheritedFlags()) accepted.push_back(f);
    }
    for (const Flag* f : accepted) {
      for (const std::string& name : flagNames(*f)) {
        EXPECT_NE(bashPart.find(" " + name + " "), std::string::npos)
            << "bash, " << c->Path() << ": " << name;
      }
      EXPECT_NE(zshPart.find("--" + f->name), std::string::npos) << "zsh " << c->Path();
    }
    for (const Flag* f : c->localFlags()) {
      // Root flags that subcommands inherit are offered everywhere, the
      // others only before or after their command.
      std::string condition = isRoot ? (f->persistent ? "" : "-n '__fish_use_subcommand'")
                                     : "-n '__fish_seen_subcommand_from " + c->name() + "'";
      EXPECT_TRUE(hasLine(fish, {" -l " + f->name + " ", condition}))
          << "fish, " << c->Path() << ": " << f->name;
      // The tag of the flag's entry, as in the help: "-o, --output string".
      std::string tag = "\\fB--" + f->name + "\\fR";
      if (f->shorthand != 0) tag = std::string("\\fB-") + f->shorthand + "\\fR, " + tag;
      if (!f->valueWord().empty()) tag += " \\fI" + f->valueWord() + "\\fR";
      EXPECT_NE(manPart.find(".TP\n" + tag + "\n"), std::string::npos)
          << "manual page, " << c->Path() << ": " << tag;
      if (std::string def = f->defaultText(); !def.empty()) {
        EXPECT_NE(manPart.find("(default " + def + ")"), std::string::npos) << f->name;
      }
    }
  }
}

TEST(CompletionTest, ManPageNeedsEveryPlaceholderAndGuardsControlCharacters) {
  std::unique_ptr<Command> root = NewRootCommand();
  auto missing = ManPage(*root, ".TH X 1\n@SYNOPSIS@\n@COMMANDS@\n", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the page has no line @GLOBAL_OPTIONS@");

  EXPECT_EQ(roffText(".x\n'y\na\\b -c"), "\\&.x\n\\&'y\na\\eb \\-c");
}

// Runs the bash script's function over the words of a command line (the
// cursor in the last word) and returns what it offers, one per line.
std::string bashComplete(const std::string& scriptPath, const std::vector<std::string>& words) {
  std::string cmd = "bash --norc --noprofile -c 'source \"$0\"; COMP_WORDS=(";
  for (const std::string& w : words) cmd += "\"" + w + "\" ";
  cmd += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
         "; _corvane; printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' " + scriptPath;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

TEST(CompletionTest, BashCompletesCommandsFlagsAndPathsByTheTable) {
  ScratchDir dir;
  dir.write("t/file1", "");
  std::filesystem::create_directory(dir / "t/dir1");
  const std::string d = dir / "t/";

  // A tree with flags that the real one may gain: a path flag named by the
  // rule and a value flag on a subcommand.
  std::string sslCa;
  std::string sslCapath;
  int threads = 0;
  Command tool("corvane", "Tool");
  tool.PersistentFlags().StringVar(&sslCa, "ssl-ca", 0, "", "CA file");
  tool.PersistentFlags().StringVar(&sslCapath, "ssl-capath", 0, "", "CA directory");
  tool.AddCommand("load", "Loads", "",
                  [](Command&, const std::vector<std::string>&) { return Ok(); })
      .Flags()
      .IntVar(&threads, "threads", 'j', 1, "Threads");

  std::unique_ptr<Command> root = NewRootCommand();
  std::string real = dir.write("real.bash", BashCompletion(*root));
  std::string fake = dir.write("fake.bash", BashCompletion(tool));

  struct Case {
    const std::string* script;
    std::vector<std::string> words;
    std::string offered;
  };
  const Case cases[] = {
      {&real, {"corvane", ""}, "completion\nexport\nhelp\nimport\nverify\n"},
      {&real, {"corvane", "help", "i"}, "import\n"},
      {&real, {"corvane", "ex"}, "export\n"},
      {&real, {"corvane", "-H", "db1", "-v", "im"}, "import\n"},
      {&real, {"corvane", "--host", "=", "db1", "ve"}, "verify\n"},
      {&real, {"corvane", "--ver"}, "--verbose\n--version\n"},
      {&real, {"corvane", "export", "--ou"}, "--output\n"},
      {&real, {"corvane", "export", "--so"}, "--socket\n"},
      {&real, {"corvane", "verify", "--no"}, "--no-defaults\n--no-progress\n"},
      {&real, {"corvane", "export", "-o", d}, d + "dir1\n"},
      {&real, {"corvane", "export", "--output", "=", d}, d + "dir1\n"},
      {&real, {"corvane", "import", "-i", d + "d"}, d + "dir1\n"},
      {&real, {"corvane", "verify", "--input", d}, d + "dir1\n"},
      {&real, {"corvane", "-S", d}, d + "dir1\n" + d + "file1\n"},
      {&real, {"corvane", "import", "--socket", d + "f"}, d + "file1\n"},
      {&real, {"corvane", "--defaults-file", d}, d + "dir1\n" + d + "file1\n"},
      {&real, {"corvane", "export", "--defaults-extra-file", "=", d + "f"}, d + "file1\n"},
      {&real, {"corvane", "verify", "--report", d + "f"}, d + "file1\n"},
      {&real, {"corvane", "export", "-d", ""}, "\n"},
      {&real, {"corvane", "export", "-P", "3"}, "\n"},
      {&real, {"corvane", "completion", ""}, "bash\nfish\nzsh\n"},
      {&real, {"corvane", "completion", "z"}, "zsh\n"},
      {&fake, {"corvane", "load", "--th"}, "--threads\n"},
      {&fake, {"corvane", "load", "-j", ""}, "\n"},
      {&fake, {"corvane", "load", "--ssl-ca", d}, d + "dir1\n" + d + "file1\n"},
      {&fake, {"corvane", "--ssl-capath", d}, d + "dir1\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(bashComplete(*c.script, c.words), c.offered) << line;
  }
}

}  // namespace
}  // namespace corvane::cmd
