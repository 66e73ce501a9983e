// Tables for people on the console: `list`'s devices, the summary of several updates, doctor's checks.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

using TableRow = std::vector<std::string>;

// One line of a table: each cell but the last padded to its column's width and two spaces, the last as it
// is, no blanks at the end (a cell longer than its width pushes the rest of its line along).
std::string TableLine(const TableRow& cells, const std::vector<std::size_t>& widths);
// The rows, each column as wide as its widest cell, every line after `indent`.
void PrintTable(std::ostream& to, const std::vector<TableRow>& rows, const std::string& indent = "");
