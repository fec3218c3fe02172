// Chunk bounds against the server: with a bound at every row's key, each
// range holds exactly that row, for every kind of key that can bound chunks,
// and tables without such a key are not chunked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "exporter/chunk_key.h"
#include "support/test_server.h"

namespace corvane::exporter {
namespace {

using corvane::testing::sharedServer;
using corvane::testing::TestServer;
using tree::ChunkKey;
using tree::isKeyLiteral;
using tree::keyLiteral;
using tree::keyOrder;
using tree::KeyValue;
using tree::rangeCondition;

// The tables cover integer extremes, unsigned 64-bit values above the signed range, and negative
// decimals. They also have case-insensitive and latin1 strings with trailing spaces, binary
// strings differing only in trailing zero bytes, and zero and negative temporal values. There are
// a composite key and a table with three unique keys, where xx is the expected chunk key.
TEST(ChunkKeyTest, EveryRowFallsInExactlyOneRange) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS ck_db; CREATE DATABASE ck_db; USE ck_db;"
      "CREATE TABLE ints (k INT PRIMARY KEY);"
      "INSERT INTO ints VALUES (-5), (0), (7), (2147483647), (-2147483648);"
      "CREATE TABLE ubig (k BIGINT UNSIGNED PRIMARY KEY);"
      "INSERT INTO ubig VALUES (0), (18446744073709551615), (9223372036854775808);"
      "CREATE TABLE decs (k DECIMAL(10,3) PRIMARY KEY);"
      "INSERT INTO decs VALUES (-1.5), (0), (2.25), (-0.001);"
      "CREATE TABLE ci (k VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci "
      "PRIMARY KEY);"
      "INSERT INTO ci VALUES ('apple'), ('Banana'), ('cherry'), (''), ('z '), ('O''k\\\\'), "
      "(_utf8mb4 0xF09F9880), ('Äpfel');"
      "CREATE TABLE lat (k CHAR(3) CHARACTER SET latin1 PRIMARY KEY);"
      "INSERT INTO lat VALUES ('abc'), (_latin1 0xC5C4D6), ('x'), ('Y ');"
      "CREATE TABLE bin (k VARBINARY(8) PRIMARY KEY);"
      "INSERT INTO bin VALUES (0x00), (0x0000), (0xFF), (''), (0x41), (0x4120);"
      "CREATE TABLE fixed (k BINARY(2) PRIMARY KEY);"
      "INSERT INTO fixed VALUES (0x0000), (0x0001), (0xFF00), (0x41);"
      "CREATE TABLE times (d DATE NOT NULL, t TIME(6) NOT NULL, dt DATETIME(6) NOT NULL, "
      "ts TIMESTAMP NOT NULL DEFAULT '2000-01-01 00:00:00', y YEAR NOT NULL, "
      "PRIMARY KEY (d, t, dt, ts, y));"
      "INSERT INTO times VALUES ('0000-00-00', '-838:59:59', '2024-01-01 00:00:00.000001', "
      "'2024-06-01 12:00:00', 2024), ('2024-02-29', '00:00:00', '2024-01-01 00:00:00', "
      "'2024-06-01 12:00:00', 1999), ('2024-02-29', '00:00:00', '2024-01-01 00:00:00', "
      "'2024-06-01 12:00:00', 2000), ('2024-02-29', '12:30:00.5', '1000-01-01 00:00:00', "
      "'1999-12-31 23:59:59', 2155);"
      "CREATE TABLE comp (a INT NOT NULL, b VARCHAR(5) COLLATE utf8mb4_general_ci NOT NULL, "
      "v INT, PRIMARY KEY (a, b));"
      "INSERT INTO comp VALUES (1, 'a', 1), (1, 'B', 2), (2, 'a', 3), (2, '', 4), (-1, 'zz', 5);"
      "CREATE TABLE uniq (n INT NULL, u INT NOT NULL, w INT NOT NULL, x INT NOT NULL, "
      "UNIQUE KEY nn (n), UNIQUE KEY uw (u, w), UNIQUE KEY xx (x));"
      "INSERT INTO uniq VALUES (1, 1, 1, 30), (NULL, 2, 2, 10), (NULL, 3, 3, 20);"
      "CREATE TABLE flt (k FLOAT PRIMARY KEY);"
      "CREATE TABLE enm (k ENUM('b', 'a') PRIMARY KEY);"
      "CREATE TABLE prefix (k VARCHAR(100) NOT NULL, UNIQUE KEY p (k(10)));"
      "CREATE TABLE nokey (k INT);"
      "CREATE TABLE nullable (k INT NULL, UNIQUE KEY (k))");
  auto db = server.ConnectForExport();

  // Each case gives the index readChunkKey should pick and the number of rows inserted for that
  // table above.
  struct Case {
    std::string table;
    std::string index;
    size_t rows;
  };
  const Case chunked[] = {
      {"ints", "PRIMARY", 5},  {"ubig", "PRIMARY", 3},  {"decs", "PRIMARY", 4},
      {"ci", "PRIMARY", 8},    {"lat", "PRIMARY", 4},   {"bin", "PRIMARY", 6},
      {"fixed", "PRIMARY", 4}, {"times", "PRIMARY", 4}, {"comp", "PRIMARY", 5},
      {"uniq", "xx", 3},
  };
  for (const Case& c : chunked) {
    SCOPED_TRACE(c.table);
    // The result is an error when reading fails, and an empty optional when the table cannot be
    // chunked; both are asserted against.
    auto key = readChunkKey(*db, "ck_db", c.table);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE(key->has_value());
    const ChunkKey& k = **key;
    EXPECT_EQ(k.index, c.index);

    // Every row's key, in the key's order, as literals.
    std::string select = "SELECT ";
    // Each key column is selected through keyValueExpression and ordered by keyOrder, so the keys
    // arrive in the same order the range conditions compare in.
    for (size_t i = 0; i < k.columns.size(); ++i) {
      select += (i == 0 ? "" : ", ") + keyValueExpression(k.columns[i]);
    }
    select += " FROM ck_db." + quoteIdent(c.table) + " ORDER BY " + keyOrder(k);
    auto rows = db->Query(select);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<KeyValue> keys;
    while (rows->Next()) {
      KeyValue value;
      for (size_t i = 0; i < k.columns.size(); ++i) {
        // Each returned value is turned into a SQL literal, and isKeyLiteral must accept every
        // literal that keyLiteral produces.
        const std::string literal = keyLiteral(k.columns[i], *rows->Values()[i]);
        EXPECT_TRUE(isKeyLiteral(k.columns[i], literal)) << literal;
        value.push_back(literal);
      }
      keys.push_back(std::move(value));
    }
    // Err is checked after the loop, so a read that failed midway is not taken for a short table.
    ASSERT_TRUE(rows->Err());
    ASSERT_EQ(keys.size(), c.rows);

    // Bounds at every key: the range before the first holds nothing, each
    // other range exactly its first key's row.
    auto count = [&](const KeyValue* from, const KeyValue* to) {
      return server.Value("SELECT COUNT(*) FROM ck_db." + quoteIdent(c.table) + " WHERE " +
                          rangeCondition(k, from, to));
    };
    // The range that ends at the smallest key must be empty, so no row sorts before it under the
    // key's order.
    EXPECT_EQ(count(nullptr, &keys.front()), "0");
    for (size_t i = 0; i < keys.size(); ++i) {
      const KeyValue* next = i + 1 < keys.size() ? &keys[i + 1] : nullptr;
      EXPECT_EQ(count(&keys[i], next), "1") << "range " << i;
    }
    // With both bounds open, the condition must take in the whole table.
    EXPECT_EQ(count(nullptr, nullptr), std::to_string(c.rows));
  }

  // These five tables yield an empty optional rather than an error: the read succeeds, but no
  // chunk key is found.
  for (const std::string table : {"flt", "enm", "prefix", "nokey", "nullable"}) {
    auto key = readChunkKey(*db, "ck_db", table);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_FALSE(key->has_value()) << table;
  }
  // Dropping the database leaves the shared server as it was for the other tests.
  server.Exec("DROP DATABASE ck_db");
}

}  // namespace
}  // namespace corvane::exporter
