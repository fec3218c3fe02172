// SQL literals for the values of exported rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::exporter {

// The kinds of literal a column's present values are written as; an absent
// value is NULL in each.
enum class LiteralKind {
  kQuoted,  // 'text' with backslash escapes: every type not listed below
  kBare,    // the bytes unchanged: integer, decimal and floating-point types, YEAR
  kHex,     // 0x followed by uppercase hex digits, X'' when empty: binary strings
  kBit,     // b'101': BIT
};

// The kind of literal for a column whose database type name is `typeName`,
// matched as a whole without regard to case. Columns may look this up once
// and call appendLiteral for each value.
LiteralKind literalKind(std::string_view typeName);

// Appends to `out` the literal of kind `kind` for `value`; NULL when absent.
void appendLiteral(LiteralKind kind, std::optional<std::string_view> value, std::string& out);

// Appends to `out` the literal for one value of a column whose database type
// name is `typeName` (matched without regard to case). An absent value is NULL.
void formatValue(std::string_view typeName, std::optional<std::string_view> value,
                 std::string& out);

// The same, returned.
std::string formatValue(std::string_view typeName, std::optional<std::string_view> value);

// `s` escaped for use between single quotes: NUL, line feed, carriage return,
// Ctrl-Z, apostrophe and backslash get backslash escapes; all other bytes,
// including bytes that are not valid UTF-8, are copied unchanged.
void escapeSQLString(std::string_view s, std::string& out);
std::string escapeSQLString(std::string_view s);

// The shortest decimal text that reads back as the same single-precision
// float as `doubleText` (the value of a FLOAT column read as DOUBLE). Where
// that text would fall outside the range the server accepts for FLOAT (which
// it checks on the double before rounding), the shortest double text of the
// float is returned instead. Text that is not a finite number comes back as is.
std::string shortestFloatText(std::string_view doubleText);

}  // namespace corvane::exporter
