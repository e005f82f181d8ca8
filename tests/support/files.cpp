/*
 * Small file and text helpers shared by the tests. Reading and listing report no errors and give
 * an empty result instead, while write_song passes on the generator's message.
 */
#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>

namespace cantora::test {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> temporary_outputs(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    // With an error code, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".cantora-") && name.ends_with(".part"))
            found.push_back(entry.path().string());
    }
    return found;
}

::testing::AssertionResult write_song(const mksample::SampleSpec& spec, const std::string& path)
{
    const std::string error = mksample::write_sample(spec, path);
    if (!error.empty())
        return ::testing::AssertionFailure() << "cannot generate " << path << ": " << error;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines. A '\r' stays.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace cantora::test
