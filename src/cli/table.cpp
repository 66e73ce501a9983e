/*
 * Lays out rows of text in columns: a first pass over the rows finds the widths, a second pads and
 * prints each row.
 */
#include "cli/table.h"

#include <algorithm>
#include <ostream>

std::string TableLine(const TableRow& cells, const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        line += cells[c];
        // A 3-byte cell in a column of width 5 gets 5 - 3 + 2 = 4 blanks; the maximum keeps the
        // unsigned subtraction from wrapping.
        if (c + 1 < cells.size() && c < widths.size())
            line += std::string(std::max(widths[c], cells[c].size()) - cells[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void PrintTable(std::ostream& to, const std::vector<TableRow>& rows, const std::string& indent) {
    std::vector<std::size_t> widths;
    for (const TableRow& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const TableRow& row : rows) to << indent << TableLine(row, widths) << '\n';
}
