// Files for tests: whole files as bytes, and songs from the test-media
// generator.
#pragma once

#include "mksample/sample.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cantora::test {

// The whole file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The text's lines, without their ends.
std::vector<std::string> lines_of(const std::string& text);

// The temporary outputs (".cantora-*.part") a batch has in folder, as paths.
std::vector<std::string> temporary_outputs(const std::string& folder);

// Writes the song; a failure says which file and why.
::testing::AssertionResult write_song(const mksample::SampleSpec& spec, const std::string& path);

}  // namespace cantora::test
