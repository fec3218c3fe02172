// Small text helpers shared by the export and the import.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `name` in backticks, every backtick inside doubled: a safe SQL identifier.
std::string quoteIdent(std::string_view name);

// `db`.`name`: both quoted, joined by a dot.
std::string qualifiedName(std::string_view db, std::string_view name);

// `s` in double quotes with backslash escapes for quotes, backslashes and
// control characters; bytes that are not valid UTF-8 are written as \xNN.
// Used to name databases, tables and other objects in error messages.
std::string quoteText(std::string_view s);

// `s` for the terminal: every control character other than line feed and tab
// (C0, DEL, and the C1 code points U+0080 to U+009F) written as a \x1b-style
// escape, so that text from the tree or the server cannot move the cursor,
// rewrite the screen or sound the bell. Text without such characters is
// returned unchanged.
std::string printableText(std::string_view s);

// A name (of a file, table, database) for a log or status line: as
// printableText, and line feeds are escaped too, so that no name can forge a
// line of its own. A name without control characters is returned unchanged.
std::string printableName(std::string_view s);

// `s` without the Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// At most the first `n` characters of `s`, a character being one UTF-8
// encoded code point (a byte that is no part of a valid sequence counts as one).
std::string_view firstChars(std::string_view s, size_t n);

// Length in bytes of the valid UTF-8 sequence at the start of `s`, or 0 when
// `s` does not start with one.
size_t utf8SequenceLength(std::string_view s);

// The bytes as lowercase hexadecimal digits, two per byte (a digest as the
// tree's trailers carry it).
std::string toLowerHex(const unsigned char* bytes, size_t size);

// The position behind the quoted text ('...', "..." or `...`) whose opening
// quote stands at `text[begin]`: a doubled quote stands for itself, and in
// '...' and "..." a backslash escapes the character after it. npos when the
// text ends before the closing quote.
size_t afterQuoted(std::string_view text, size_t begin);

// The back-quoted name at `text[at]` (a doubled backquote inside stands for
// one), moving `at` past it; nothing when there is none or it does not end.
std::optional<std::string> readQuotedIdent(std::string_view text, size_t& at);

// Whether `s` begins with `upperWord`, a word of capital ASCII letters, its
// letters in any case ("insert" and "Insert" begin with "INSERT").
bool startsWithWord(std::string_view s, std::string_view upperWord);

}  // namespace corvane
