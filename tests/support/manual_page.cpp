/*
 * Reads a manual page line by line: the wanted section is cut out first, then its lines are sorted
 * into tagged entries or opening text, with escapes replaced on the way. Section names must match
 * exactly, after their own escapes and surrounding quotes are removed.
 */
#include "support/manual_page.h"

#include "support/files.h"

namespace cantora::test {

namespace {

struct Escape {
    std::string_view roff;
    std::string_view text;
};

constexpr Escape kEscapes[] = {
    {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""}, {"\\-", "-"},  {"\\(aq", "'"},
    {"\\(dq", "\""}, {"\\(em", "—"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\&", ""}, {"\\e", "\\"},
};

bool is_request(const std::string& line) { return line.starts_with('.') || line.starts_with('\''); }

std::string section_name(const std::string& line)
{
    // Skips the four characters of ".SH ", so the line must start with them; .SH "EXIT STATUS"
    // gives EXIT STATUS.
    std::string name = plain_roff(line.substr(4));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name;
}

// A tag given as a font macro (".B 0") is its argument.
std::string term_text(const std::string& line)
{
    if (!is_request(line))
        return line;
    const std::size_t space = line.find(' ');
    std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::erase(text, '"');
    return text;
}

void append_words(std::string& text, const std::string& line)
{
    if (line.empty())
        return;
    if (!text.empty())
        text += ' ';
    text += line;
}

// The lines of the named section, from the line after its .SH to the next .SH.
std::vector<std::string> section_lines(const std::string& page, const std::string& section)
{
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with(".SH ")) {
            inside = section_name(line) == section;
            continue;
        }
        if (inside)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string plain_roff(std::string_view line)
{
    std::string text;
    for (std::size_t at = 0; at < line.size();) {
        bool replaced = false;
        // The text put in is not scanned again, so \efB comes out as \fB and not as a font change.
        // An escape missing from the table is copied character by character.
        for (const Escape& escape : kEscapes) {
            if (line.substr(at).starts_with(escape.roff)) {
                text += escape.text;
                at += escape.roff.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            text += line[at++];
    }
    return text;
}

std::vector<ManualEntry> manual_entries(const std::string& page, const std::string& section)
{
    std::vector<ManualEntry> entries;
    // Tells what the next line is for. After .TP, the lines ".B 0" and "Success." give the term 0
    // and the text Success.
    enum class Next { Nothing, Term, Text } next = Next::Nothing;
    for (const std::string& line : section_lines(page, section)) {
        if (line == ".TP") {
            entries.emplace_back();
            // The term test comes before the general request test because a tag may itself be a
            // request, such as a font macro.
            next = Next::Term;
        } else if (next == Next::Term) {
            entries.back().term = plain_roff(term_text(line));
            next = Next::Text;
        } else if (is_request(line)) {
            // Any other request closes the entry, so text after a subsection heading, for
            // instance, is not added to the tag before it.
            next = Next::Nothing;
        } else if (next == Next::Text) {
            append_words(entries.back().text, plain_roff(line));
        }
    }
    return entries;
}

std::string manual_section_text(const std::string& page, const std::string& section)
{
    std::string text;
    for (const std::string& line : section_lines(page, section)) {
        if (is_request(line))
            break;
        append_words(text, plain_roff(line));
    }
    return text;
}

}  // namespace cantora::test
