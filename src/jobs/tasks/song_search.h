// The songs that paths name when some of them are folders: a singer's
// folder, a disc's folder, a whole library.
//
// Plain POSIX calls on the narrow (UTF-8) paths as given; nothing is opened
// but folders, so a song is only probed later, by whoever takes the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cantora::jobs {

struct SongSearch {
    std::vector<std::string> songs;       // in the order found
    std::vector<std::string> unreadable;  // sub-folders that could not be read, each once
    std::vector<int> unreadable_errors;   // the errno of each of unreadable, in its order
};

// Each path that is not a folder as it stands (it is probed later, like any
// file); a folder stands for every song file under it, sub-folders
// included, in natural name order (natural_less; files and sub-folders
// sorted together, a sub-folder's songs where its name falls). Links are
// followed. Passed over silently: other files, hidden entries (names
// beginning with "."), the output folder when it lies inside (compared as a
// folder, by device and inode), links that lead back into a folder already
// searched (a loop, or a second way into a folder, also across paths). A
// link with a song's name that leads nowhere is kept, so its probe says why.
// A folder named in paths is searched even when it is the output folder.
SongSearch find_songs(const std::vector<std::string>& paths, const std::string& output_folder);

// A name ending in .mpg, .mpeg, .vob or .dat, in any case, with something
// before it.
bool is_song_file_name(std::string_view name);

// Natural name order: runs of digits compare as numbers ("2" before "10"),
// everything else byte by byte on the UTF-8, ASCII letters without case;
// names equal that way (case, leading zeros) fall back to plain byte order.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace cantora::jobs
