// The engine's manual page names only options the engine takes: a renamed or
// removed option fails here until the page follows.
#include "engine/transcode/option_table.h"

#include "support/files.h"
#include "support/manual_page.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

bool in_option_table(const std::string& name)
{
    // "-i" names an input; the command line's splitter takes it, not the table.
    if (name == "i")
        return true;
    for (const OptionEntry* entry = engine_options(); entry->name; ++entry)
        if (name == entry->name)
            return true;
    return false;
}

// The options a tag names: a dash at the start or after a space or a comma,
// then a name ("-c[:stream_specifier] codec, -codec[...] codec").
std::vector<std::string> options_named(const std::string& term)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < term.size(); ++at) {
        if (term[at] != '-' || (at > 0 && term[at - 1] != ' ' && term[at - 1] != ','))
            continue;
        std::size_t end = at + 1;
        while (end < term.size() && (std::isalnum(static_cast<unsigned char>(term[end])) || term[end] == '_'))
            ++end;
        if (end > at + 1)
            names.push_back(term.substr(at + 1, end - at - 1));
    }
    return names;
}

TEST(EngineManual, NamesOnlyOptionsTheEngineTakes)
{
    const std::string page = test::read_file(CANTORA_SOURCE_DIR "/docs/man/cantora-engine.1");
    ASSERT_FALSE(page.empty());
    const std::vector<test::ManualEntry> entries = test::manual_entries(page, "OPTIONS");
    ASSERT_FALSE(entries.empty());

    for (const test::ManualEntry& entry : entries) {
        const std::vector<std::string> names = options_named(entry.term);
        EXPECT_FALSE(names.empty()) << "a tag without an option: \"" << entry.term << "\"";
        for (const std::string& name : names)
            EXPECT_TRUE(in_option_table(name)) << "-" << name << " in \"" << entry.term << "\"";
        EXPECT_FALSE(entry.text.empty()) << entry.term;
    }
}

}  // namespace
}  // namespace cantora::engine
