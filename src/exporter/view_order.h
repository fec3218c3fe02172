// The order in which the views of one database are written, so that loading
// the views file creates every view after the views it selects from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::exporter {

// The positions in `names` of the views of database `database` that
// `definition` uses, in ascending order, without duplicates. The server
// writes every table and view of a view's definition as `db`.`name`, so each
// occurrence of `database`.`name` is taken as a use of view `name`; one inside
// a string literal or a longer identifier gives a use that is not there,
// which costs nothing but order.
std::vector<size_t> viewsUsedBy(std::string_view definition, std::string_view database,
                                const std::vector<std::string>& names);

// A permutation of the positions 0..n-1 of `names` (the views in listing
// order, `definitions` their CREATE statements, position by position): each
// view comes after the views it uses, and otherwise the listing order holds.
// At every step the first view in listing order whose used views are all
// placed comes next; where none is (a cycle), the first view not yet placed
// comes next. A view's use of itself is ignored.
std::vector<size_t> orderViews(std::string_view database, const std::vector<std::string>& names,
                               const std::vector<std::string>& definitions);

}  // namespace corvane::exporter
