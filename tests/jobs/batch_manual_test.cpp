// cantora-batch's manual page and its --help say the same: the same options
// with the same words, the same exit statuses. The help is the program's
// own; the page is written by hand, so a change to one without the other
// fails here.
#include "cli/batch_command.h"

#include "support/files.h"
#include "support/manual_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

using test::ManualEntry;

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The help's option list: a line that begins "  -" opens an entry, its term
// running to the first two spaces and its text after them and on the
// indented lines under it; the list ends at a blank line.
std::vector<ManualEntry> help_entries(const std::string& help)
{
    std::vector<ManualEntry> entries;
    bool in_list = false;
    for (const std::string& line : test::lines_of(help)) {
        if (line.starts_with("  -")) {
            in_list = true;
            const std::size_t gap = line.find("  ", 2);
            entries.push_back({trimmed(line.substr(0, gap)), gap == std::string::npos ? "" : trimmed(line.substr(gap))});
        } else if (in_list && line.empty()) {
            break;
        } else if (in_list) {
            std::string& text = entries.back().text;
            text += (text.empty() ? "" : " ") + trimmed(line);
        }
    }
    return entries;
}

// The help's closing paragraph, after "Exit status: ".
std::string help_exit_status(const std::string& help)
{
    const std::size_t at = help.find("Exit status: ");
    if (at == std::string::npos)
        return {};
    std::string text;
    for (const std::string& line : test::lines_of(help.substr(at + 13)))
        text += (text.empty() ? "" : " ") + trimmed(line);
    return text;
}

TEST(BatchManual, SaysWhatTheHelpSays)
{
    const std::string page = test::read_file(CANTORA_SOURCE_DIR "/docs/man/cantora-batch.1");
    ASSERT_FALSE(page.empty());
    const std::string help = batch_usage();

    const std::vector<ManualEntry> in_help = help_entries(help);
    const std::vector<ManualEntry> in_manual = test::manual_entries(page, "OPTIONS");
    ASSERT_FALSE(in_help.empty());
    std::vector<std::string> help_terms;
    std::vector<std::string> manual_terms;
    for (const ManualEntry& entry : in_help)
        help_terms.push_back(entry.term);
    for (const ManualEntry& entry : in_manual)
        manual_terms.push_back(entry.term);
    ASSERT_EQ(manual_terms, help_terms) << "the options, in order";
    for (std::size_t i = 0; i < in_help.size(); ++i)
        EXPECT_EQ(in_manual[i].text, in_help[i].text) << in_help[i].term;

    EXPECT_FALSE(help_exit_status(help).empty());
    EXPECT_EQ(test::manual_section_text(page, "EXIT STATUS"), help_exit_status(help));
}

}  // namespace
}  // namespace cantora::jobs
