// The views of every database of a run, created in one pass in an order
// that lets each view find the views it reads, in its own database or in
// another one.
//
// A views file as the export writes it is a header (comments and session
// settings, such as `SET NAMES utf8mb4;`) followed by one block per view: a
// block begins with the statement whose leading comment is the line
// "-- View: `name`" and holds every statement up to the next such one. Any
// block runs on its own after its file's header. A file without such a line
// (a hand-made one) is one block of its own that defines no view by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::importer {

// A statement of a views file and its number in the file (from 1, as the
// statement reader counts them).
struct NumberedStatement {
  std::string text;
  int number = 0;
};

// The statements of one view's block.
struct ViewBlock {
  std::string name;  // from its "-- View:" line
  std::vector<NumberedStatement> statements;
};

// A views file cut into its header and its blocks; without blocks, every
// statement is in the header.
struct ViewsFileParts {
  std::vector<NumberedStatement> header;
  std::vector<ViewBlock> blocks;
};

// The view name of a statement's "-- View: `name`" line, when one of its
// leading comment lines is one; nothing otherwise.
std::optional<std::string> viewLineName(std::string_view statement);

// Adds a statement of the file (in file order) to `parts`.
void addViewsFileStatement(ViewsFileParts& parts, std::string_view statement, int number);

// A database and an object name.
using QualifiedName = std::pair<std::string, std::string>;

// Every `db`.`name` pair of back-quoted identifiers in `sql` (doubled
// backticks made single), outside string literals, in order of appearance.
std::vector<QualifiedName> qualifiedNamesIn(std::string_view sql);

// A view (or a whole hand-made file) of the pass.
struct ViewNode {
  std::string database;
  std::string name;                  // empty: defines no view by name
  std::vector<QualifiedName> reads;  // the names its statements mention
};

// The order in which to create `nodes`: each after the nodes that define a
// name it reads, ties in the given order. Where the reads go round in a
// circle (a hand-made tree), the first node not yet placed goes next.
std::vector<size_t> orderViewNodes(const std::vector<ViewNode>& nodes);

}  // namespace corvane::importer
