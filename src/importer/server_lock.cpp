// The import's named locks on the server: one per database the run loads,
// taken on the run's first session before anything is sent for the database
// and held until the session ends.
#include "importer/server_lock.h"

#include <fmt/format.h>

#include "dbutil/text.h"
#include "importer/importer.h"

namespace corvane::importer {

std::string importLockNameSql(std::string_view database) {
  std::string hex =
      toLowerHex(reinterpret_cast<const unsigned char*>(database.data()), database.size());
  // The server decides how names compare: where it folds their letter case,
  // the lock does too.
  return fmt::format(
      "CONCAT('{}', LEFT(SHA2(IF(@@lower_case_table_names = 0, X'{}', "
      "LOWER(CONVERT(X'{}' USING utf8mb4))), 256), 48))",
      kImportLockPrefix, hex, hex);
}

Status Importer::lockDatabases(const std::vector<std::string>& names,
                               const std::vector<DatabasePlan>& plans) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (plans[i].skip != DatabasePlan::Skip::kNo) continue;
    auto s = session(mainWorker());
    if (!s) return Wrapped("taking the import lock: ", s.error());
    // Without waiting: another import of the database fails this one at once.
    auto got = (*s)->QueryRowValues("SELECT GET_LOCK(" + importLockNameSql(names[i]) + ", 0)");
    if (!got) {
      return Wrapped("taking the import lock of database " + quoteText(names[i]) + ": ",
                     got.error());
    }
    std::string value = got->empty() ? std::string() : got->front().value_or("");
    if (value == "0") {
      return Fail("database " + quoteText(names[i]) +
                  " on this server is being imported by another corvane run");
    }
    if (value != "1") {
      return Fail("taking the import lock of database " + quoteText(names[i]) +
                  ": GET_LOCK returned " + (value.empty() ? "NULL" : value));
    }
  }
  return Ok();
}

}  // namespace corvane::importer
