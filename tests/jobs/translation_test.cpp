/*
 * Checks which language the window and the terminal take from the locale variables, and that the
 * batch program really prints in it. The first test hands message_locale a lookup over a map, so
 * the process's own environment plays no part, and passes the string it returns to window_language
 * and terminal_language. The second runs the program as a child under a given LANG and compares
 * its exit status and its text.
 */
#include "jobs/base/translation.h"

#include "batch_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

// The variables rank LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and the first one set decides even if it
// names no language: LC_MESSAGES=POSIX hides LANG=zh_TW.UTF-8, so the terminal gets English. Where
// the locale is neither Chinese nor English, the window falls back to Chinese and the terminal to
// English.
TEST(Language, TheFirstSetVariableDecidesTheWindowsAndTheTerminalsOwn)
{
    struct Case {
        std::map<std::string, std::string> variables;
        // The winning variable's value whole, codeset or list included, as in "zh_CN:en".
        std::string locale;
        Language window;
        Language terminal;
    };
    const Case cases[] = {
        {{}, "", Language::Chinese, Language::English},
        {{{"LANG", "en_US.UTF-8"}}, "en_US.UTF-8", Language::English, Language::English},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN.UTF-8", Language::Chinese, Language::Chinese},
        {{{"LANG", "C"}}, "C", Language::Chinese, Language::English},
        {{{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8", Language::Chinese, Language::English},
        {{{"LC_MESSAGES", "POSIX"}, {"LANG", "zh_TW.UTF-8"}}, "POSIX", Language::Chinese, Language::English},
        {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "en_GB.UTF-8", Language::English,
         Language::English},
        {{{"LANGUAGE", "zh_CN:en"}, {"LC_ALL", "en_US.UTF-8"}}, "zh_CN:en", Language::Chinese, Language::Chinese},
        // Set but empty counts as not set, as the C library has it.
        {{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, "en_US.UTF-8", Language::English, Language::English},
    };
    for (const Case& c : cases) {
        // Answers as getenv does, null for a variable that is absent, which keeps it distinct from
        // one set to an empty string.
        const std::string locale = message_locale([&c](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(locale, c.locale);
        EXPECT_EQ(window_language(locale), c.window) << locale;
        EXPECT_EQ(terminal_language(locale), c.terminal) << locale;
    }
}

// The installed program's words, not only the chosen language: the
// catalogue travels inside cantora-batch.
TEST(Language, TheBatchSpeaksChineseUnderAChineseLocaleOnly)
{
    test::TempDir dir;
    const auto run = [&dir](const std::vector<std::string>& arguments, const char* lang) {
        // The three variables that outrank LANG are emptied, or a value inherited from the test's
        // own environment could decide instead.
        return test::run_program(test::batch_program_path(), arguments, dir.path(), {},
                                 {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", std::string("LANG=") + lang});
    };
    struct Case {
        const char* lang;
        const char* usage;
        // Null skips the run with the wrong option.
        const char* unknown_option;
    };
    const Case cases[] = {
        {"zh_CN.UTF-8", "用法：cantora-batch",
         "cantora-batch: 未知选项 --sing\n运行“cantora-batch --help”查看更多信息。\n"},
        {"C", "Usage: cantora-batch",
         "cantora-batch: unknown option --sing\nTry 'cantora-batch --help' for more information.\n"},
        {"en_US.UTF-8", "Usage: cantora-batch", nullptr},
    };
    for (const Case& c : cases) {
        const test::ProgramRun help = run({"--help"}, c.lang);
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.out.starts_with(c.usage)) << c.lang << ": " << help.out;
        if (c.unknown_option) {
            const test::ProgramRun wrong = run({"--sing", "song.mpg"}, c.lang);
            EXPECT_EQ(wrong.status, 2);
            EXPECT_EQ(wrong.err, c.unknown_option) << c.lang;
        }
    }
    // Neither the folder nor the song exists, and the folder alone is reported, with a trailing
    // slash the argument did not have.
    const test::ProgramRun nowhere = run({"--dry-run", "--output", dir.file("none"), "song.mpg"}, "zh_CN.UTF-8");
    EXPECT_EQ(nowhere.status, 2);
    EXPECT_EQ(nowhere.err, "cantora-batch: 输出文件夹 " + dir.file("none/") + " 不存在\n");
    // The system's words inside ours are Chinese too.
    const test::ProgramRun missing = run({"--list", "missing.mpg"}, "zh_CN.UTF-8");
    // A song that cannot be opened gives 1, where unusable arguments give 2.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "cantora-batch: missing.mpg: 无法打开（没有那个文件或目录）\n");
}

}  // namespace
}  // namespace cantora::jobs
