/*
 * Splits CSV text in one pass, with two flags that tell whether the scan is inside a quoted field
 * or just past its closing quote. Finished fields collect in a row, finished rows in the result.
 */
#include "csv_rows.h"

namespace cantora::test {

std::optional<CsvRows> csv_rows(const std::string& text)
{
    CsvRows rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool was_quoted = false;  // the field's closing quote has passed
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
                was_quoted = true;
            }
            continue;
        }
        // A carriage return ends a row only before a line feed; on its own it is treated as field
        // text.
        if (c == ',' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            row.push_back(field);
            field.clear();
            was_quoted = false;
            if (c != ',') {
                rows.push_back(row);
                row.clear();
                i += c == '\r' ? 1 : 0;
            }
            continue;
        }
        if (was_quoted || (c == '"' && !field.empty()))
            return std::nullopt;
        if (c == '"')
            quoted = true;
        else
            field += c;
    }
    if (quoted)
        return std::nullopt;
    // Text without a final line break still owes its last row: "a," gives a and an empty field,
    // while "a\n" adds nothing here.
    if (!field.empty() || !row.empty() || was_quoted) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace cantora::test
