/*
 * Makes a folder named after the running test and the process id, clearing whatever stood there
 * first, and removes it when the object goes.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace cantora::test {

namespace {
std::filesystem::path test_root()
{
    if (const char* env = std::getenv("CANTORA_TEST_TMP"))
        return env;
    return std::filesystem::path(CANTORA_BINARY_DIR) / "test-tmp";
}
}  // namespace

TempDir::TempDir()
{
    std::string name = "tmp";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    path_ = test_root() / (name + "." + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    // The error is collected and dropped, since an exception leaving a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace cantora::test
