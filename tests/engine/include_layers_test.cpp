// The folders of src/ are layers: a file includes its own folder and the
// folders below it, never one above nor one beside it, so each layer can be
// read (and tested) without the ones on top of it. Headers include no cycle,
// and no folder grows past ten units of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bottom first, as CMakeLists.txt lists them. Folders on one line are
// beside each other: neither may include the other (the two front ends).
const std::vector<std::vector<std::string>> kLayers = {
    {"platform"},
    {"engine"},  // the library holders and the error text every engine layer shares
    {"engine/state"},
    {"engine/control"},
    {"engine/options"},
    {"engine/filters"},
    {"engine/files"},
    {"engine/transcode"},
    {"jobs/base"},
    {"jobs/analysis"},
    {"jobs/tasks"},
    {"jobs/songs"},
    {"jobs/batch"},
    {"ui", "cli"},
    {"apps"},
};

constexpr int kMostUnitsInAFolder = 10;

// The layer of a folder relative to src, or -1 for one the list does not name.
int layer_of(const std::string& folder)
{
    for (std::size_t i = 0; i < kLayers.size(); ++i)
        if (std::find(kLayers[i].begin(), kLayers[i].end(), folder) != kLayers[i].end())
            return static_cast<int>(i);
    return -1;
}

// The file of an `#include "..."` line, spaces allowed around '#'.
std::optional<std::string> quoted_include(std::string_view line)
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
    if (!line.starts_with('"'))
        return std::nullopt;
    line.remove_prefix(1);
    const std::size_t end = line.find('"');
    if (end == std::string_view::npos || end == 0)
        return std::nullopt;
    return std::string(line.substr(0, end));
}

struct Include {
    std::string file;  // relative to src
    int line = 0;
};

// Every quoted include of the sources under root that names a file of root
// (generated ones, such as the window's form headers, are not sources).
std::map<std::string, std::vector<Include>> includes_under(const fs::path& root)
{
    std::map<std::string, std::vector<Include>> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        std::vector<Include>& includes = found[fs::relative(entry.path(), root).generic_string()];
        std::ifstream in(entry.path());
        std::string text;
        for (int number = 1; std::getline(in, text); ++number)
            if (const std::optional<std::string> file = quoted_include(text); file && file->find('/') != std::string::npos)
                includes.push_back({*file, number});
    }
    return found;
}

std::string folder_of(const std::string& file) { return fs::path(file).parent_path().generic_string(); }

// Whether a header reaches itself again through the headers it includes.
std::optional<std::vector<std::string>> include_cycle(const std::map<std::string, std::vector<Include>>& includes)
{
    std::map<std::string, int> state;  // 1 on the path being walked, 2 done
    std::vector<std::string> path;
    std::optional<std::vector<std::string>> cycle;
    std::function<void(const std::string&)> walk = [&](const std::string& file) {
        state[file] = 1;
        path.push_back(file);
        const auto it = includes.find(file);
        for (const Include& include : it == includes.end() ? std::vector<Include>{} : it->second) {
            if (cycle)
                break;
            if (state[include.file] == 1) {
                cycle = std::vector(std::find(path.begin(), path.end(), include.file), path.end());
                cycle->push_back(include.file);
            } else if (state[include.file] == 0) {
                walk(include.file);
            }
        }
        path.pop_back();
        state[file] = 2;
    };
    for (const auto& [file, _] : includes)
        if (!cycle && state[file] == 0)
            walk(file);
    return cycle;
}

const fs::path kSources = fs::path(CANTORA_SOURCE_DIR) / "src";

TEST(SourceLayers, IncludesRunOnlyDownwards)
{
    const auto includes = includes_under(kSources);
    ASSERT_FALSE(includes.empty()) << "no sources under " << kSources;
    for (const auto& [file, list] : includes) {
        const int layer = layer_of(folder_of(file));
        EXPECT_GE(layer, 0) << file << " lies in a folder that is not in the layer list";
        for (const Include& include : list) {
            EXPECT_TRUE(fs::exists(kSources / include.file))
                << file << ":" << include.line << " includes a missing " << include.file;
            const std::string folder = folder_of(include.file);
            const int included_layer = layer_of(folder);
            EXPECT_GE(included_layer, 0) << file << ":" << include.line << " includes " << include.file
                                         << " from a folder that is not in the layer list";
            EXPECT_TRUE(included_layer < layer || folder == folder_of(file))
                << file << ":" << include.line << " includes " << include.file << " from a layer above or beside";
        }
    }
}

TEST(SourceLayers, HeadersIncludeNoCycle)
{
    const std::optional<std::vector<std::string>> cycle = include_cycle(includes_under(kSources));
    std::string shown;
    for (const std::string& file : cycle.value_or(std::vector<std::string>{}))
        shown += (shown.empty() ? "" : " -> ") + file;
    EXPECT_FALSE(cycle) << shown;
}

TEST(SourceLayers, NoFolderHoldsMoreThanTenUnits)
{
    std::map<std::string, int> units;
    for (const auto& entry : fs::recursive_directory_iterator(kSources))
        if (entry.is_regular_file() && entry.path().extension() == ".cpp")
            ++units[fs::relative(entry.path().parent_path(), kSources).generic_string()];
    for (const auto& [folder, count] : units)
        EXPECT_LE(count, kMostUnitsInAFolder) << folder << " holds " << count << " units: split it along its data";
}

// The checks themselves: an upward include, a folder the list does not know,
// and a cycle are each found.
TEST(SourceLayers, ThePlantedFaultsAreFound)
{
    EXPECT_LT(layer_of("jobs/tasks"), layer_of("jobs/songs"));
    EXPECT_EQ(layer_of("jobs"), -1) << "the jobs root holds no units of its own";
    EXPECT_EQ(layer_of("ui"), layer_of("cli"));
    const std::map<std::string, std::vector<Include>> looped = {
        {"jobs/songs/a.h", {{"jobs/songs/b.h", 1}}},
        {"jobs/songs/b.h", {{"jobs/songs/c.h", 1}}},
        {"jobs/songs/c.h", {{"jobs/songs/a.h", 1}}},
    };
    EXPECT_TRUE(include_cycle(looped));
    EXPECT_FALSE(include_cycle({{"a/x.h", {{"a/y.h", 1}}}, {"a/y.h", {}}}));
    EXPECT_EQ(quoted_include(" #  include \"jobs/tasks/task_list.h\" // why"), "jobs/tasks/task_list.h");
    EXPECT_EQ(quoted_include("#include <vector>"), std::nullopt);
}

}  // namespace
