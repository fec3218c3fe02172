// The ranges of a large table's chunks: the key that bounds them, the SQL
// literals of its values, and the condition that selects one range's rows.
//
// A chunk holds the rows whose key lies in a range [from, to) in the key's
// order; the first chunk has no lower bound and the last no upper bound, so
// that every row of the table falls in exactly one chunk whatever was
// inserted, deleted or updated. The bounds are written into the tree as SQL
// literals and read back by later runs: a literal of the tree is used in a
// statement only when it has exactly one of the forms keyLiteral gives for
// its column (see isKeyLiteral), so that a hand-made or damaged file cannot
// change what a statement does.
//
// Key columns are of types whose literals compare exactly as the stored
// values order: integers, DECIMAL, YEAR, CHAR and VARCHAR (compared under
// the column's own collation, so that a case-insensitive key still puts each
// row in one chunk), BINARY and VARBINARY, DATE, TIME, DATETIME and
// TIMESTAMP (read and compared in UTC). Other types (FLOAT and DOUBLE, whose
// text is not exact; ENUM and SET, which order by their numbers; BIT, text,
// JSON, spatial and others) cannot bound chunks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::tree {

// A column of the chunking key, as the catalogue gives it.
struct KeyColumn {
  std::string name;
  std::string dataType;     // DATA_TYPE, lower case
  std::string charset{};    // CHARACTER_SET_NAME, for character columns
  std::string collation{};  // COLLATION_NAME, for character columns
};

// The key that bounds the chunks of a table.
struct ChunkKey {
  std::string index;  // "PRIMARY" or the unique key's name
  std::vector<KeyColumn> columns;
};

// One value of the key: the literal of each of its columns.
using KeyValue = std::vector<std::string>;

// Whether a key column of type `dataType` (DATA_TYPE) can bound chunks.
bool isChunkableType(std::string_view dataType);

// Whether a character column's value is read as its stored bytes for its
// literal (see keyLiteral).
bool isCharacterKey(const KeyColumn& column);

// The literal of a key column's value: as the server prints it for numbers,
// dates and times; X'hex' for binary strings; and the stored bytes as
// `_charset X'hex' COLLATE collation` for character strings.
std::string keyLiteral(const KeyColumn& column, std::string_view value);

// Whether `text` has exactly one of the forms keyLiteral gives for `column`.
bool isKeyLiteral(const KeyColumn& column, std::string_view text);

// Whether `text` has one of the forms keyLiteral gives for any column: what
// the import checks before it puts a bound read from a tree into a
// statement, where it does not know the key's types.
bool isAnyKeyLiteral(std::string_view text);

// The condition that holds for the rows whose key is at least `from` and
// below `toBefore`, in the key's order; a bound not given does not limit.
// "TRUE" when neither is given.
std::string rangeCondition(const ChunkKey& key, const KeyValue* from, const KeyValue* toBefore);

// "`a`, `b`": the key's columns, for ORDER BY.
std::string keyOrder(const ChunkKey& key);

}  // namespace corvane::tree
