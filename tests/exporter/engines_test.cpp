// Which storage engines hold rows of their own, by the names the catalogue
// gives (ENGINE of information_schema.TABLES), in any letter case.
#include <gtest/gtest.h>

#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

TEST(RowsLiveElsewhereTest, EngineNames) {
  for (const char* engine : {"MRG_MyISAM", "MRG_MYISAM", "FEDERATED", "FederatedX", "CONNECT",
                             "SPIDER", "Spider", "SPHINX", "OQGRAPH", "BLACKHOLE", "blackhole"}) {
    EXPECT_TRUE(rowsLiveElsewhere(engine)) << engine;
  }
  for (const char* engine : {"InnoDB", "MyISAM", "Aria", "MEMORY", "CSV", "ARCHIVE", "S3",
                             "SEQUENCE", "MRG_MyISAM2", "FEDERATE", ""}) {
    EXPECT_FALSE(rowsLiveElsewhere(engine)) << engine;
  }
}

}  // namespace
}  // namespace corvane::exporter
