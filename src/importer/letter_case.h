// Names of a tree that a target server ignoring letter case in names
// (lower_case_table_names 1 or 2) would make one: databases, and tables of
// one database.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::importer {

// The groups of `names` (two or more each, in the order of `names`) that
// `fold` makes equal, in the order of their first names.
std::vector<std::vector<std::string>> namesThatMerge(
    const std::vector<std::string>& names,
    const std::function<std::string(std::string_view)>& fold);

// The characters of `names` (each a UTF-8 sequence of one to three bytes, as
// names may hold), each once.
std::vector<std::string> nameCharacters(const std::vector<std::string>& names);

// `text` with every character found in `lower` replaced by its value; other
// characters and bytes that are no valid UTF-8 stay.
std::string foldName(std::string_view text, const std::map<std::string, std::string>& lower);

// "a" and "b"; "a", "b" and "c": the names quoted (see quoteText).
std::string quotedList(const std::vector<std::string>& names);

}  // namespace corvane::importer
