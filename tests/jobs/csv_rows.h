// Reading a CSV file back as a spreadsheet program would (RFC 4180): fields
// split at commas, quoted fields may hold commas, quotes ("") and line
// breaks, rows end with CR LF or LF.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cantora::test {

using CsvRows = std::vector<std::vector<std::string>>;

// nullopt when the text is no well-formed CSV (a quote inside an unquoted
// field, text after a closing quote, a quoted field never closed).
std::optional<CsvRows> csv_rows(const std::string& text);

}  // namespace cantora::test
