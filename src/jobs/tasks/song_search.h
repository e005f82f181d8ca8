// The songs that paths name when some of them are folders: a singer's
// folder, a disc's folder, a whole library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cantora::jobs {

struct SongSearch {
    std::vector<std::string> songs;       // in the order found
    std::vector<std::string> unreadable;  // sub-folders that could not be read, each once
};

// Each path that is not a folder as it stands (it is probed later, like any
// file); a folder stands for every song file under it, sub-folders
// included, in natural name order ("2.mpg" before "10.mpg"). Passed over
// silently: other files, hidden entries (names beginning with "."), the
// output folder when it lies inside, links that lead back into a folder
// already searched.
SongSearch find_songs(const std::vector<std::string>& paths, const std::string& output_folder);

// A name ending in .mpg, .mpeg, .vob or .dat, in any case.
bool is_song_file_name(std::string_view name);

}  // namespace cantora::jobs
