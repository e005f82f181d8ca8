/*
 * Turns list files and shard text into the songs one run takes. read_song_list extends a vector of
 * paths, and the other functions work on such vectors and keep no state between calls. Position
 * ties their results together: entry i of the names and of the swap flags belongs to path i, so a
 * list has to be reduced with distinct_songs before the flags are computed, not after.
 */
#include "jobs/tasks/song_selection.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "jobs/tasks/conversion_task.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

namespace cantora::jobs {

namespace {

bool blank(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::optional<Shard> parse_shard(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto index = number_value<int>(text.substr(0, slash));
    const auto count = number_value<int>(text.substr(slash + 1));
    // The two bounds together also force a count of at least 1, which select_songs needs as its
    // step: "2/3" passes, "0/3" and "4/3" do not.
    if (!index || !count || *index < 1 || *index > *count)
        return std::nullopt;
    return Shard{*index, *count};
}

bool read_song_list(const std::string& list_file, std::vector<std::string>& paths, std::string& error)
{
    const auto fail = [&](const QString& why) {
        error = narrow_or_empty(Text::tr("cannot read the song list %1 (%2)").arg(from_narrow(list_file), why));
        return false;
    };
    std::ifstream in(list_file, std::ios::binary);
    if (!in)
        return fail(system_error_text(errno));
    // Lines gather here first, so a NUL byte or a read error halfway through leaves paths as the
    // caller passed it.
    std::vector<std::string> listed;
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        if (line.find('\0') != std::string::npos)
            return fail(Text::tr("not a text file"));
        // Removed before the '#' test, so a comment on the first line is still recognised behind
        // the mark.
        if (first && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        // blank() knows only spaces and tabs, so an empty Windows line would be listed as a path
        // if its '\r' stayed.
        if (line.ends_with('\r'))
            line.pop_back();
        if (!blank(line) && !line.starts_with('#'))
            listed.push_back(line);
    }
    // A folder opens like a file and fails only when read.
    if (in.bad())
        return fail(system_error_text(errno));
    paths.insert(paths.end(), listed.begin(), listed.end());
    return true;
}

std::vector<QString> output_names(const std::vector<std::string>& paths)
{
    // Case-folded, so a lookup matches a case-insensitive comparison. The
    // next number to try per file name keeps a library of a thousand
    // "AVSEQ01.DAT" from trying every earlier number again for each one;
    // the numbers below it are taken for good.
    QSet<QString> taken;
    QHash<QString, int> next_number;
    std::vector<QString> names;
    names.reserve(paths.size());
    for (const std::string& path : paths) {
        const QString file_name = file_name_of(from_narrow(path));
        // A new key starts at 0 and is raised to 2, the first suffix. The reference stays valid
        // because nothing else is inserted into next_number during the pass. For a/X.DAT, b/x.dat
        // and c/X.DAT the names are "X.DAT", "x (2).dat" and "X (3).DAT".
        int& number = next_number[file_name.toCaseFolded()];
        number = std::max(number, 2);
        QString name = file_name;
        // Still a loop, because an earlier file may really be called "X (2).DAT" and hold that
        // name already.
        while (taken.contains(name.toCaseFolded()))
            name = name_with_suffix(file_name, QStringLiteral(" (%1)").arg(number++));
        taken.insert(name.toCaseFolded());
        names.push_back(name);
    }
    return names;
}

namespace {

// Resolves links in the part of the path that exists, so a file that is missing still gets a key;
// on an error the key is only the absolute path with its dots removed.
std::filesystem::path same_file_key(const std::string& path)
{
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(path, error);
    if (error)
        key = std::filesystem::absolute(path, error).lexically_normal();
    return key;
}

}  // namespace

std::vector<bool> songs_named(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                              std::string& missing)
{
    missing.clear();
    std::vector<bool> named(paths.size(), false);
    if (names.empty())
        return named;
    // By key, so a long --swap-from list costs no pass over the songs per name.
    std::unordered_multimap<std::string, std::size_t> positions;
    positions.reserve(paths.size());
    // A song listed twice has two positions under one key, and a name then marks both.
    for (std::size_t i = 0; i < paths.size(); ++i)
        positions.emplace(same_file_key(paths[i]).native(), i);
    for (const std::string& name : names) {
        const auto [first, last] = positions.equal_range(same_file_key(name).native());
        for (auto position = first; position != last; ++position)
            named[position->second] = true;
        if (first == last && missing.empty())
            missing = name;
    }
    return named;
}

std::vector<std::string> distinct_songs(const std::vector<std::string>& paths)
{
    std::unordered_set<std::string> seen;
    std::vector<std::string> songs;
    for (const std::string& path : paths)
        if (seen.insert(same_file_key(path).native()).second)
            songs.push_back(path);
    return songs;
}

std::vector<SelectedSong> select_songs(const std::vector<std::string>& paths, Shard shard,
                                       const std::vector<bool>& swapped)
{
    const std::vector<QString> names = output_names(paths);
    std::vector<SelectedSong> songs;
    // Shard 2/3 of seven paths starts at 1 and steps by 3, taking positions 1 and 4. The size test
    // on swapped lets the default empty vector mean no swaps.
    for (std::size_t i = static_cast<std::size_t>(shard.index - 1); i < paths.size();
         i += static_cast<std::size_t>(shard.count))
        songs.push_back({paths[i], names[i], i < swapped.size() && swapped[i]});
    return songs;
}

}  // namespace cantora::jobs
