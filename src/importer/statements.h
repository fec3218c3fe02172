// How the import cuts the files of the backup tree into statements.
//
// Statement files (the schema, table and views files) end their statements
// with ";" at the end of a line: they are cut at every ";\n". Delimiter files
// (routines and triggers) end them with the terminator the last DELIMITER line
// named, "$$" before any such line. Both are read as a stream: about one
// statement is held in memory, whatever the file's size.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::importer {

// True when every line of `text`, trimmed, is empty or begins with "--"
// (also for an empty text).
bool isOnlyComments(std::string_view text);

// The statements of a statement file's whole text: cut at every ";\n", each
// piece trimmed, empty and comment-only pieces dropped.
std::vector<std::string> splitStatements(std::string_view text);

// The rows of a multi-row INSERT, given the text behind its VALUES keyword:
// cut at every "),\n  (", each part trimmed and freed of one leading "(" and
// then one trailing ")".
std::vector<std::string_view> splitInsertRows(std::string_view text);

// Whether the server refused a statement for the data of one of its rows
// (a duplicate key, a value the column does not take, a missing referenced
// row): the errors after which a multi-row INSERT is sent again row by row,
// to name the row. A list of the errors that are about a row rather than of
// those that are not: an error it misses costs only the row's name, while
// one wrongly taken for a row's would blame a row for the server's state
// (a full disk, a lock, a lost connection) and keep writing into it.
bool isRowDataError(const Error& error);

// Whether the server refused a statement for want of space: the table or
// disk is full (1114, 1021), or it reports OS error 28 (ENOSPC) or 122
// (EDQUOT) inside an error about a file or the storage engine (1030 and kin).
bool isOutOfSpace(const Error& error);

// The table an INSERT statement names ("INSERT INTO `t`"), or else the name
// of the file at `path` without ".sql".
std::string statementTable(std::string_view statement, std::string_view path);

// The terminator a DELIMITER line names ("DELIMITER $$", "delimiter //"), or
// an empty text when `line` is no DELIMITER line.
std::string_view delimiterLineTerminator(std::string_view line);

// The error of a statement that the server refused: "statement <n>: " before
// the cause, then the statement's first 500 characters.
Error statementError(int number, Error cause, std::string_view statement);

// Receives one statement (trimmed, without its terminator) and its number.
using StatementFn = std::function<Status(std::string_view statement, int number)>;

// Reads the statement file at `path` and hands `run` each statement that
// splitStatements gives for its content, numbered from 1, in file order. The
// first error of `run` ends the reading and is returned. A missing file runs
// nothing and succeeds when a database directory may lack it (isOptionalFile
// in importer/file_reader.h); any other missing file, a file that is not
// regular (a symbolic link, a FIFO) and other read errors are returned. A statement that
// reaches the size limit of the connection without its end is an error
// naming its number. When `unterminated` is given, it is set before the
// file's last statement is handed over: true when that statement ends where
// the file ends, without a ";".
Status forEachStatement(const std::string& path, const StatementFn& run,
                        bool* unterminated = nullptr);

// Reads the delimiter file at `path`: DELIMITER lines are dropped and set the
// terminator, the remaining lines joined with line feeds are cut at each
// terminator, and each piece is trimmed. Pieces are numbered from 1, empty
// and comment-only ones included; `run` gets only the others. Errors as for
// forEachStatement.
Status forEachDelimitedStatement(const std::string& path, const StatementFn& run);

}  // namespace corvane::importer
