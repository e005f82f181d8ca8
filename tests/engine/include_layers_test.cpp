// The engine's folders are layers: a file includes its own folder and the
// folders below it, never one above, so each layer can be read (and tested)
// without the ones on top of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bottom first. "" is the engine's root folder: the library holders and the
// error text that every layer shares.
const std::vector<std::string> kLayers = {"", "state", "control", "options", "filters", "files", "transcode"};

// The layer of a path relative to src/engine, or -1 for a folder the list
// does not name.
int layer_of(const fs::path& relative)
{
    const std::string folder = relative.parent_path().generic_string();
    const auto it = std::find(kLayers.begin(), kLayers.end(), folder);
    return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

// The file after `#include "engine/`, spaces allowed around '#'.
std::optional<std::string> engine_include(std::string_view line)
{
    const auto skip_spaces = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_spaces();
    if (!line.starts_with('#'))
        return std::nullopt;
    line.remove_prefix(1);
    skip_spaces();
    if (!line.starts_with("include"))
        return std::nullopt;
    line.remove_prefix(7);
    skip_spaces();
    if (!line.starts_with("\"engine/"))
        return std::nullopt;
    line.remove_prefix(8);
    const std::size_t end = line.find('"');
    if (end == std::string_view::npos || end == 0)
        return std::nullopt;
    return std::string(line.substr(0, end));
}

TEST(EngineLayersTest, IncludesRunOnlyDownwards)
{
    const fs::path root = fs::path(CANTORA_SOURCE_DIR) / "src" / "engine";
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        ++files;
        const fs::path file = fs::relative(entry.path(), root);
        const int layer = layer_of(file);
        EXPECT_GE(layer, 0) << file << " lies in a folder that is not in the layer list";

        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::optional<std::string> engine_file = engine_include(line);
            if (!engine_file)
                continue;
            const fs::path included = *engine_file;
            EXPECT_TRUE(fs::exists(root / included)) << file << ":" << number << " includes a missing " << included;
            const int included_layer = layer_of(included);
            EXPECT_GE(included_layer, 0) << file << ":" << number << " includes " << included
                                         << " from a folder that is not in the layer list";
            EXPECT_LE(included_layer, layer) << file << ":" << number << " includes " << included
                                             << " from a higher layer";
        }
    }
    EXPECT_GT(files, 0) << "no engine sources under " << root;
}

}  // namespace
