// A man page as plain text, for the tests that hold a manual to its program:
// roff's font changes and escapes taken out, lines of a paragraph joined by
// single spaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cantora::test {

// One tagged paragraph (.TP): the tag line and the text lines after it, up
// to the next request.
struct ManualEntry {
    std::string term;
    std::string text;
};

// The text of a roff line as a reader sees it.
std::string plain_roff(std::string_view line);

// The tagged paragraphs of the section (.SH) of that name, its subsections
// included; none when the section is missing.
std::vector<ManualEntry> manual_entries(const std::string& page, const std::string& section);

// The text lines of that section before its first request, joined.
std::string manual_section_text(const std::string& page, const std::string& section);

}  // namespace cantora::test
