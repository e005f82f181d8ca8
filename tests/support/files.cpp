#include "support/files.h"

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
    std::ofstream(path, std::ios::binary) << bytes;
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
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace cantora::test
