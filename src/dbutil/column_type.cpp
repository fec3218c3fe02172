/*
 * Maps Connector/C's protocol type numbers to type names. UNSIGNED is prefixed only for TINY,
 * SHORT, LONG and LONGLONG. For the string and blob codes, the binary character set picks the
 * binary name, because one protocol code serves both the binary and the text column kind.
 */
#include "dbutil/column_type.h"

#include <mariadb/mysql.h>

namespace corvane::dbutil {

std::string columnTypeName(int protocolType, bool isUnsigned, bool binaryCharset) {
  // Example: MYSQL_TYPE_LONG with isUnsigned gives "UNSIGNED INT", and without it "INT".
  auto sign = [&](const char* name) { return std::string(isUnsigned ? "UNSIGNED " : "") + name; };
  // Example: MYSQL_TYPE_BLOB gives "BLOB" with the binary character set and "TEXT" otherwise.
  auto text = [&](const char* bin, const char* txt) {
    return std::string(binaryCharset ? bin : txt);
  };
  switch (protocolType) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_TINY:
      return sign("TINYINT");
    case MYSQL_TYPE_SHORT:
      return sign("SMALLINT");
    case MYSQL_TYPE_LONG:
      return sign("INT");
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_LONGLONG:
      return sign("BIGINT");
    case MYSQL_TYPE_INT24:
      return "MEDIUMINT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return text("VARBINARY", "VARCHAR");
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_TINY_BLOB:
      return text("TINYBLOB", "TINYTEXT");
    case MYSQL_TYPE_MEDIUM_BLOB:
      return text("MEDIUMBLOB", "MEDIUMTEXT");
    case MYSQL_TYPE_LONG_BLOB:
      return text("LONGBLOB", "LONGTEXT");
    case MYSQL_TYPE_BLOB:
      return text("BLOB", "TEXT");
    case MYSQL_TYPE_STRING:
      return text("BINARY", "CHAR");
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    default:
      // An empty name tells the caller the number is not known.
      return "";
  }
}

}  // namespace corvane::dbutil
