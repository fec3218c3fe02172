// SQL that builds the sample tables, views, routines and triggers of the
// integration tests, shared by the export tests and the restore tests. Each
// function takes the name of the database to build in.
#pragma once

#include <string>

namespace corvane::testing {

// CREATE TABLE `db`.all_types: a column of every type the export carries,
// with an INVISIBLE column and a virtual and a stored generated column.
std::string AllTypesTableSql(const std::string& db);

// Four rows of all_types: extreme values, a row of NULLs, a row of empty and
// zero values, text holding quotes, escapes, ";\n" and "),\n  (".
std::string AllTypesRowsSql(const std::string& db);

// Five one-column tables whose names are awkward as file names, each with one
// row: `we``ird` (1), `with space` ('x'), `naïve_ü` (7), `_schema` (8) and
// `@at` (9).
std::string OddNamesSql(const std::string& db);

// Creates the database with the tables t (id, v; rows 1,10 and 2,20) and
// audit (msg), and makes it the current database.
std::string ObjectTablesSql(const std::string& db);

// ObjectTablesSql, then: views on views whose name order is the reverse of
// their dependency order, a view calling a stored function, routines and
// triggers holding "$$", routines and triggers made under several SQL modes
// (ANSI_QUOTES, PIPES_AS_CONCAT, strict), and a package made under ORACLE.
std::string ObjectsSql(const std::string& db);

// Creates the database with the tables t (v) and log (m), and makes it the
// current database.
std::string FiringTablesSql(const std::string& db);

// Four triggers on t: three BEFORE INSERT ones whose firing order (mm, zz,
// aa: +100, +1, *10) differs from their name order, and an AFTER INSERT one
// that logs the value. Inserting 1 stores and logs 1020. Needs the current
// database to be one made by FiringTablesSql.
std::string FiringTriggersSql();

}  // namespace corvane::testing
