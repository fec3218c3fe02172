/*
 * Builds the SQL text for the integration fixtures. Nothing is executed here: each function only
 * returns a string of one or more statements separated by semicolons. The table and row builders
 * qualify every table with quoteIdent(db). ObjectTablesSql and FiringTablesSql instead create the
 * database and issue USE, so the statements that ObjectsSql appends and that FiringTriggersSql
 * returns name their tables bare and rely on that current database. This means FiringTablesSql has
 * to run before FiringTriggersSql on the same connection.
 */
#include "support/fixtures.h"

#include <fmt/format.h>

#include "dbutil/text.h"

namespace corvane::testing {

std::string AllTypesTableSql(const std::string& db) {
  // Only the database name goes through quoteIdent; the table and column names are written
  // literally. The server computes gen_v and gen_s from i, so AllTypesRowsSql leaves them out of
  // its column list.
  return "CREATE TABLE " + quoteIdent(db) + R"(.all_types (
  id INT PRIMARY KEY,
  ti TINYINT, tiu TINYINT UNSIGNED, si SMALLINT, siu SMALLINT UNSIGNED,
  mi MEDIUMINT, miu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED, bi BIGINT, biu BIGINT UNSIGNED,
  de DECIMAL(20,6), fl FLOAT, db DOUBLE,
  b1 BIT(1), b8 BIT(8), b16 BIT(16), b64 BIT(64),
  d DATE, t TIME(3), dt DATETIME(6), ts TIMESTAMP(6) NULL, y YEAR,
  c CHAR(10), vc VARCHAR(200), tx TEXT,
  cl CHAR(10) CHARACTER SET latin1, vcl VARCHAR(200) CHARACTER SET latin1,
  txl TEXT CHARACTER SET latin1,
  bn BINARY(4), vb VARBINARY(100), bl BLOB, tb TINYBLOB, mb MEDIUMBLOB, lb LONGBLOB,
  e ENUM('a','b','c d'), s SET('x','y','z'), j JSON, g GEOMETRY, u UUID, ip INET6,
  inv INT INVISIBLE, gen_v BIGINT AS (i + 1) VIRTUAL, gen_s BIGINT AS (i * 2) STORED
) DEFAULT CHARSET=utf8mb4)";
}

std::string AllTypesRowsSql(const std::string& db) {
  // The raw string passes backslashes to the server untouched, so the SQL parser, not C++, turns
  // \n, \0 and \Z in the vc value into control bytes. The generated columns follow from i: row 1,
  // with i = -2147483648, stores gen_v -2147483647 and gen_s -4294967296, and the all-NULL row 2
  // leaves both NULL.
  return "INSERT INTO " + quoteIdent(db) + R"(.all_types
  (id, ti, tiu, si, siu, mi, miu, i, iu, bi, biu, de, fl, db, b1, b8, b16, b64, d, t, dt, ts, y,
   c, vc, tx, cl, vcl, txl, bn, vb, bl, tb, mb, lb, e, s, j, g, u, ip, inv) VALUES
 (1, -128, 255, -32768, 65535, -8388608, 16777215, -2147483648, 4294967295,
  -9223372036854775808, 18446744073709551615, -99999999999999.999999, 16777217, 0.1e0 + 0.2e0,
  b'1', b'0', 5, 18446744073709551615, '2024-01-31', '-838:59:59.999',
  '2024-01-31 12:34:56.123456', '2038-01-19 03:14:07.999999', 2024,
  'ab', 'O''Brien \\ back\nline\rcr\ttab \0 nul \Z sub ;\n),\n  ( end', 'é😀 "dq" %_',
  'é', '€ Ÿ', 'Latin: àéîõü',
  0x000AFF0D, 0x0A0D00FF5C27, 0x00FF, 0x1A, 0xDEADBEEF, 0xC3,
  'c d', 'x,z', '{"a": [1, "x\\ny"]}', ST_GeomFromText('POINT(1 2)'),
  '123e4567-e89b-12d3-a456-426614174000', '2001:db8::1', 42),
 (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.2345678, 1e-300, b'0', b'11111111', 0, 0, '1000-01-01',
  '00:00:00', '1000-01-01 00:00:00', '1970-01-01 00:00:01', 1901,
  '', '', '', '', '', '', 0x00000000, '', '', '', '', '', 'a', '', '[]',
  ST_GeomFromText('LINESTRING(0 0, 1.5 -2.25)'), '00000000-0000-0000-0000-000000000000',
  '::ffff:1.2.3.4', 0),
 (4, 127, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.000001, 3.4028234e38, -1.7976931348623157e308, b'1',
  b'10000000', b'1000000000000000', 1, '9999-12-31', '838:59:59', '9999-12-31 23:59:59.999999',
  '2024-03-31 01:30:00', 2155, 'zz', '😀', 'x', 'ÿ', '', 'x', 0xFFFFFFFF, 0x00, 0x00, 0x00,
  0x00, 0x00, 'b', 'x,y,z', 'null', ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 0))'),
  'ffffffff-ffff-ffff-ffff-ffffffffffff', '::', -1))";
}

std::string OddNamesSql(const std::string& db) {
  // Backticks inside a quoted identifier are doubled, so `we``ird` names a table called we`ird.
  // Each CREATE is followed by the INSERT of its single row, so every table exists before it is
  // filled.
  return fmt::format(
      "CREATE TABLE {0}.`we``ird` (a INT); INSERT INTO {0}.`we``ird` VALUES (1);"
      "CREATE TABLE {0}.`with space` (a VARCHAR(5)); INSERT INTO {0}.`with space` VALUES ('x');"
      "CREATE TABLE {0}.`naïve_ü` (a INT); INSERT INTO {0}.`naïve_ü` VALUES (7);"
      "CREATE TABLE {0}.`_schema` (a INT); INSERT INTO {0}.`_schema` VALUES (8);"
      "CREATE TABLE {0}.`@at` (a INT); INSERT INTO {0}.`@at` VALUES (9);",
      quoteIdent(db));
}

std::string ObjectTablesSql(const std::string& db) {
  // fmt::format fills both {0} with the same quoted name, and because of the USE, t and audit are
  // created unqualified in that database.
  return fmt::format(
      "CREATE DATABASE {0}; USE {0};"
      "CREATE TABLE t (id INT PRIMARY KEY, v INT);"
      "CREATE TABLE audit (msg VARCHAR(100));"
      "INSERT INTO t VALUES (1, 10), (2, 20);",
      quoteIdent(db));
}

std::string ObjectsSql(const std::string& db) {
  // Each SET SESSION sql_mode comes right before the routine or trigger it applies to, so that
  // object is stored under that mode, and DEFAULT is restored before the views. Order matters
  // here: f_double must exist before m_func calls it, t and audit before the triggers, and z_base
  // before a_top selects from it.
  return ObjectTablesSql(db) + R"(
SET SESSION sql_mode = 'STRICT_ALL_TABLES';
CREATE FUNCTION f_double(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;
SET SESSION sql_mode = 'ANSI_QUOTES';
CREATE PROCEDURE p_ansi() SELECT "v" FROM "t" WHERE "id" = 1;
SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION';
CREATE PROCEDURE p_dollar()
BEGIN
  SELECT '$$' AS d; -- comment with $$
  SELECT 1 AS one;
END;
CREATE PROCEDURE p_insert(x INT) INSERT INTO t VALUES (x, NULL);
SET SESSION sql_mode = 'ORACLE';
CREATE PACKAGE pk AS FUNCTION f1 RETURN INT; END;
CREATE PACKAGE BODY pk AS FUNCTION f1 RETURN INT AS BEGIN RETURN 7; END; END;
SET SESSION sql_mode = 'PIPES_AS_CONCAT';
CREATE TRIGGER trg_audit AFTER INSERT ON t FOR EACH ROW INSERT INTO audit VALUES ('new ' || NEW.id);
SET SESSION sql_mode = 'STRICT_TRANS_TABLES';
CREATE TRIGGER trg_dollar BEFORE INSERT ON t FOR EACH ROW SET NEW.v = IFNULL(NEW.v, LENGTH('$$'));
SET SESSION sql_mode = DEFAULT;
CREATE ALGORITHM=MERGE DEFINER=`root`@`localhost` SQL SECURITY INVOKER VIEW z_base AS SELECT id, v FROM t;
CREATE VIEW a_top AS SELECT id, v * 2 AS v2 FROM z_base;
CREATE ALGORITHM=TEMPTABLE VIEW m_func AS SELECT f_double(v) AS dv FROM t;
)";
}

std::string FiringTablesSql(const std::string& db) {
  // Ends with USE, like ObjectTablesSql, so FiringTriggersSql can name t and log without a
  // database.
  return fmt::format(
      "CREATE DATABASE {0}; USE {0}; CREATE TABLE t (v INT); CREATE TABLE log (m INT);",
      quoteIdent(db));
}

std::string FiringTriggersSql() {
  // Inserting 0 runs mm, zz and aa in that order, giving (0 + 100 + 1) * 10, so both t and log get
  // 1010.
  return R"(
CREATE TRIGGER zz BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.v + 1;
CREATE TRIGGER aa BEFORE INSERT ON t FOR EACH ROW FOLLOWS zz SET NEW.v = NEW.v * 10;
CREATE TRIGGER mm BEFORE INSERT ON t FOR EACH ROW PRECEDES zz SET NEW.v = NEW.v + 100;
CREATE TRIGGER bb AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.v);
)";
}

}  // namespace corvane::testing
