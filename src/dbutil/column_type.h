// The database type name of a result column, from the protocol's description.
#pragma once

#include <string>

namespace corvane::dbutil {

// The upper-case type name for a protocol column type number, its unsigned
// flag and whether it has the binary character set (collation number 63):
// "INT", "UNSIGNED INT", "VARBINARY", "TEXT", ...; empty for unknown numbers.
std::string columnTypeName(int protocolType, bool isUnsigned, bool binaryCharset);

}  // namespace corvane::dbutil
