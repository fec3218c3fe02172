// The tree's manifest through the nightly pipeline: objects dropped on the
// source stay dropped on the target, a tree an export left unfinished or a
// copy taken while it wrote is reported by verify and refused by the import,
// and a tree without a manifest is read as before.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

namespace fs = std::filesystem;
using corvane::testing::CommandResult;
using corvane::testing::Count;
using corvane::testing::ExportTree;
using corvane::testing::FilesIn;
using corvane::testing::HasOldTime;
using corvane::testing::ImportTree;
using corvane::testing::otherServer;
using corvane::testing::ReadFile;
using corvane::testing::RunCorvane;
using corvane::testing::SetOldTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TreeContent;
using corvane::testing::WithTrailer;
using corvane::testing::WriteFile;

constexpr char kManifest[] = "_manifest.sql";

CommandResult verify(const std::string& tree) {
  return RunCorvane({"verify", "-i", tree, "-S", tree + "/no.sock"}, {"MYSQL_PWD="});
}

CommandResult exportAll(const std::string& tree, const std::vector<std::string>& flags = {}) {
  std::vector<std::string> args = {"export", "-S", sharedServer().socket(), "-o", tree, "-q"};
  args.insert(args.end(), flags.begin(), flags.end());
  return RunCorvane(args, {"MYSQL_PWD="});
}

std::string objects(const std::string& db) {
  const auto& s = otherServer();
  std::string out;
  for (const char* kind : {"TABLES", "VIEWS", "TRIGGERS", "ROUTINES", "EVENTS"}) {
    std::string column = std::string(kind) == "TRIGGERS"   ? "TRIGGER_NAME"
                         : std::string(kind) == "ROUTINES" ? "ROUTINE_NAME"
                         : std::string(kind) == "EVENTS"   ? "EVENT_NAME"
                                                           : "TABLE_NAME";
    std::string schema = std::string(kind) == "TRIGGERS"   ? "TRIGGER_SCHEMA"
                         : std::string(kind) == "ROUTINES" ? "ROUTINE_SCHEMA"
                         : std::string(kind) == "EVENTS"   ? "EVENT_SCHEMA"
                                                           : "TABLE_SCHEMA";
    for (const std::string& name :
         s.Column("SELECT " + column + " FROM information_schema." + kind + " WHERE " + schema +
                  " = '" + db + "' ORDER BY 1")) {
      out += std::string(kind) + ":" + name + " ";
    }
  }
  return out;
}

// Fault a: what the source dropped is not restored, by a whole import or a
// partial one; a partial run names a dropped table and drops it with
// --prune.
TEST(ManifestTest, DroppedObjectsStayDropped) {
  auto& src = sharedServer();
  auto& dst = otherServer();
  src.Exec("DROP DATABASE IF EXISTS mfa; DROP DATABASE IF EXISTS mfa_gone");
  dst.Exec("DROP DATABASE IF EXISTS mfa; DROP DATABASE IF EXISTS mfa_gone");
  src.Exec(
      "CREATE DATABASE mfa; CREATE TABLE mfa.t (v INT); CREATE TABLE mfa.old (v INT);"
      "CREATE VIEW mfa.v AS SELECT v FROM mfa.t;"
      "CREATE TRIGGER mfa.tr BEFORE INSERT ON mfa.t FOR EACH ROW SET NEW.v = NEW.v + 1;"
      "CREATE FUNCTION mfa.f() RETURNS INT RETURN 1;"
      "CREATE EVENT mfa.e ON SCHEDULE EVERY 1 SECOND DISABLE DO INSERT INTO mfa.t VALUES (0);"
      "CREATE DATABASE mfa_gone; CREATE TABLE mfa_gone.x (v INT)");
  TempDir dir;
  const std::string tree = dir / "tree";
  auto import = [&](const std::vector<std::string>& flags) { return ImportTree(dst, tree, flags); };
  ASSERT_EQ(ExportTree(src, {"mfa", "mfa_gone"}, tree).status, 0);
  CommandResult first = import({"--partial", "-q"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(objects("mfa"),
            "TABLES:old TABLES:t TABLES:v VIEWS:v TRIGGERS:tr ROUTINES:f EVENTS:e ");

  src.Exec(
      "DROP TABLE mfa.old; DROP VIEW mfa.v; DROP TRIGGER mfa.tr; DROP FUNCTION mfa.f;"
      "DROP EVENT mfa.e; DROP DATABASE mfa_gone");
  ASSERT_EQ(ExportTree(src, {"mfa"}, tree).status, 0);
  // As an export of every database marks a directory whose database is gone
  // (mergeManifest, tree/manifest_test.cpp).
  const std::string manifest = ReadFile(tree + "/" + kManifest);
  const size_t gone = manifest.find("-- database mfa_gone\n");
  ASSERT_NE(gone, std::string::npos) << manifest;
  WriteFile(tree + "/" + kManifest,
            WithTrailer(manifest.substr(0, gone) + "-- dropped mfa_gone\n"));
  // The export deletes nothing.
  EXPECT_TRUE(fs::exists(tree + "/mfa/old.sql"));
  EXPECT_TRUE(fs::exists(tree + "/mfa/_triggers.sql"));
  EXPECT_EQ(verify(tree).status, 0);

  // A partial run names the dropped table; --prune drops it, and nothing
  // else that an earlier run did not load.
  dst.Exec("CREATE TABLE mfa.target_only (v INT)");
  CommandResult warned = import({"--partial", "-q"});
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(Count(warned.err,
                  "Warning: table mfa.old was dropped on the source (its file old.sql "
                  "is no longer part of the last export); --prune drops it here"),
            1u)
      << warned.err;
  EXPECT_NE(objects("mfa").find("TABLES:old "), std::string::npos);
  CommandResult pruned = import({"--partial", "--prune", "-q"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(Count(pruned.err, "Pruned table mfa.old"), 1u) << pruned.err;
  EXPECT_EQ(objects("mfa").find("TABLES:old "), std::string::npos);
  EXPECT_NE(objects("mfa").find("TABLES:target_only "), std::string::npos);
  CommandResult again = import({"--partial", "--prune", "-q"});
  EXPECT_EQ(Count(again.err, "mfa.old"), 0u) << again.err;

  // A whole restore loads only what the last export wrote, and says what it
  // passes over, in quiet mode too.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--drop", "-q"}, {"--drop", "-q", "-j", "4"}}) {
    dst.Exec("DROP DATABASE IF EXISTS mfa; DROP DATABASE IF EXISTS mfa_gone");
    CommandResult restored = import(flags);
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(objects("mfa"), "TABLES:t ");
    EXPECT_EQ(dst.Value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                        "'mfa_gone'"),
              "0");
    for (const char* file :
         {"old.sql", "_views.sql", "_triggers.sql", "_routines.sql", "_events.sql"}) {
      EXPECT_EQ(Count(restored.err, std::string("  Skipping ") + file +
                                        ": not part of the last export (the object no longer "
                                        "exists on the source)"),
                1u)
          << file << restored.err;
    }
    EXPECT_EQ(Count(restored.err, "  Skipping database mfa_gone: not part of the last export"), 1u)
        << restored.err;
  }
  src.Exec("DROP DATABASE mfa");
  dst.Exec("DROP DATABASE IF EXISTS mfa");
}

// Fault b: trees that are not what an export finished are reported by verify
// and refused by the import before anything is sent; --force loads them.
TEST(ManifestTest, TornTreesAreReportedAndRefused) {
  auto& src = sharedServer();
  auto& dst = otherServer();
  src.Exec("DROP DATABASE IF EXISTS mfb; DROP DATABASE IF EXISTS mfb_torn");
  dst.Exec("DROP DATABASE IF EXISTS mfb; DROP DATABASE IF EXISTS mfb_torn");
  src.Exec(
      "CREATE DATABASE mfb; CREATE TABLE mfb.a (v INT); INSERT INTO mfb.a VALUES (1);"
      "CREATE TABLE mfb.b (v INT); INSERT INTO mfb.b VALUES (1)");
  TempDir dir;
  const std::string good = dir / "good";
  ASSERT_EQ(exportAll(good, {"-d", "mfb", "--consistent"}).status, 0);
  ASSERT_TRUE(fs::exists(good + "/_position.sql"));
  // The same database a moment later, as an export writing over the tree
  // leaves its files.
  const std::string later = dir / "later";
  src.Exec("INSERT INTO mfb.a VALUES (2)");
  ASSERT_EQ(exportAll(later, {"-d", "mfb"}).status, 0);

  // An export stopped on its first run: a table that a restore would cut
  // apart ends it after the files before it.
  src.Exec(
      "CREATE DATABASE mfb_torn; CREATE TABLE mfb_torn.a (v INT);"
      "CREATE TABLE mfb_torn.z (`x;\ny` INT)");
  const std::string stopped = dir / "stopped";
  ASSERT_NE(exportAll(stopped, {"-d", "mfb_torn"}).status, 0);
  src.Exec("DROP DATABASE mfb_torn");

  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;  // turns a copy of `good` into the case
    std::string problem;  // the line verify prints and the import names; "" for a good tree
  } cases[] = {
      {"stopped first run",
       [&](const std::string& t) {
         fs::remove_all(t);
         fs::copy(stopped, t, fs::copy_options::recursive);
       },
       "_manifest.sql: the export that began at "},
      {"copied while written",
       [&](const std::string& t) {
         fs::copy_file(later + "/mfb/a.sql", t + "/mfb/a.sql",
                       fs::copy_options::overwrite_existing);
         WriteFile(t + "/mfb/.b.sql.4404-2.tmp", "-- Table: `b`\n");
       },
       "mfb/a.sql: differs from the last export's manifest (copied while an export was "
       "writing?)"},
      {"listed file missing", [](const std::string& t) { fs::remove(t + "/mfb/b.sql"); },
       "mfb/b.sql: missing, but listed in the last export's manifest"},
      {"directory not listed", [](const std::string& t) { fs::copy(t + "/mfb", t + "/mfb_torn"); },
       "mfb_torn: not in the last export's manifest (copied while an export was writing?)"},
      {"earlier position file",
       [&](const std::string& t) {
         fs::copy_file(later + "/_manifest.sql", t + "/_manifest.sql",
                       fs::copy_options::overwrite_existing);
         fs::copy_file(later + "/mfb/a.sql", t + "/mfb/a.sql",
                       fs::copy_options::overwrite_existing);
       },
       "_position.sql: not part of the last export (left by an earlier one; copied while an "
       "export was writing?)"},
      {"no manifest: read as before", [](const std::string& t) { fs::remove(t + "/" + kManifest); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = dir / "case";
    fs::remove_all(tree);
    fs::copy(good, tree, fs::copy_options::recursive);
    c.change(tree);
    dst.Exec("DROP DATABASE IF EXISTS mfb; DROP DATABASE IF EXISTS mfb_torn");
    CommandResult checked = verify(tree);
    CommandResult imported = ImportTree(dst, tree, {"--drop", "-q"});
    if (c.problem.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(imported.status, 0) << imported.err;
      continue;
    }
    EXPECT_EQ(checked.status, 1) << checked.err;
    EXPECT_NE(("\n" + checked.err).find("\n" + c.problem), std::string::npos) << checked.err;
    EXPECT_EQ(imported.status, 1) << imported.err;
    EXPECT_NE(imported.err.find("nothing was sent to the server"), std::string::npos)
        << imported.err;
    EXPECT_NE(imported.err.find("\n  " + c.problem), std::string::npos) << imported.err;
    EXPECT_EQ(dst.Value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME "
                        "LIKE 'mfb%'"),
              "0");
  }
  // The copy: verify also names the temporary file; --force loads what is there.
  const std::string tree = dir / "case";
  fs::remove_all(tree);
  fs::copy(good, tree, fs::copy_options::recursive);
  cases[1].change(tree);
  CommandResult checked = verify(tree);
  EXPECT_NE(checked.err.find("mfb/.b.sql.4404-2.tmp: temporary file of an export (the export "
                             "was stopped, or is still writing)"),
            std::string::npos)
      << checked.err;
  CommandResult forced = ImportTree(dst, tree, {"--drop", "-q", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(dst.Value("SELECT COUNT(*) FROM mfb.a"), "2");
  src.Exec("DROP DATABASE mfb");
  dst.Exec("DROP DATABASE IF EXISTS mfb; DROP DATABASE IF EXISTS mfb_torn");
}

// The manifest keeps its bytes and time while the entries stay the same; an
// export over a tree written before manifests changes no other file.
TEST(ManifestTest, UnchangedExportsKeepEveryFile) {
  auto& src = sharedServer();
  src.Exec("DROP DATABASE IF EXISTS mfc; DROP DATABASE IF EXISTS mfc2");
  src.Exec(
      "CREATE DATABASE mfc; CREATE TABLE mfc.t (v INT); INSERT INTO mfc.t VALUES (1);"
      "CREATE VIEW mfc.v AS SELECT v FROM mfc.t; CREATE DATABASE mfc2; CREATE TABLE mfc2.u (v "
      "INT)");
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(ExportTree(src, {"mfc", "mfc2"}, tree).status, 0);
  fs::remove(tree + "/" + kManifest);  // as written before manifests
  auto before = TreeContent(tree);
  for (const auto& [path, content] : before) ASSERT_TRUE(SetOldTime(tree + "/" + path)) << path;
  ASSERT_EQ(ExportTree(src, {"mfc", "mfc2"}, tree).status, 0);
  auto after = TreeContent(tree);
  ASSERT_TRUE(after.contains(kManifest));
  after.erase(kManifest);
  EXPECT_EQ(after, before);
  for (const auto& [path, content] : before) EXPECT_TRUE(HasOldTime(tree + "/" + path)) << path;

  // Same entries: the manifest stays as it is; a changed table changes it.
  const std::string manifest = tree + "/" + kManifest;
  ASSERT_TRUE(SetOldTime(manifest));
  const std::string bytes = ReadFile(manifest);
  ASSERT_EQ(ExportTree(src, {"mfc", "mfc2"}, tree).status, 0);
  EXPECT_EQ(ReadFile(manifest), bytes);
  EXPECT_TRUE(HasOldTime(manifest));
  // A run with other -d keeps the entries of the databases it leaves out.
  src.Exec("INSERT INTO mfc.t VALUES (2)");
  ASSERT_EQ(ExportTree(src, {"mfc"}, tree).status, 0);
  std::string changed = ReadFile(manifest);
  EXPECT_NE(changed, bytes);
  EXPECT_FALSE(HasOldTime(manifest));
  EXPECT_NE(changed.find("-- database mfc2\n-- file "), std::string::npos) << changed;
  EXPECT_EQ(verify(tree).status, 0);
  src.Exec("DROP DATABASE mfc; DROP DATABASE mfc2");
}

}  // namespace
}  // namespace corvane::importer
