// The songs one cantora-batch run takes, and the names their outputs get.
//
// The song list is the files of the command line followed by the lines of
// each song list file (--from), in order. A shard K/N takes the songs whose
// position i in that list (from 0) has i mod N = K - 1, so N machines given
// the same list share it out without talking to each other.
//
// Output names are decided over the whole list, by position and file name
// alone, before anything is probed: a song gets the same name in every shard
// as in a run over the whole list, so shards can write into one folder, and
// a song that turns out to be unusable still holds the name it was given.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cantora::jobs {

struct Shard {
    int index = 1;  // K, from 1 to count
    int count = 1;  // N
};

struct SelectedSong {
    std::string path;  // as listed, narrow
    QString output_name;
    bool swap_tracks = false;  // named by --swap: its first two tracks change places
};

// "K/N" in decimal digits with 1 <= K <= N; nullopt for anything else.
std::optional<Shard> parse_shard(std::string_view text);

// Appends the songs listed in list_file: one path a line, UTF-8, relative
// paths taken from the current folder like those of the command line. Blank
// lines and comments (lines beginning with '#') are skipped; a line's trailing '\r' and the file's leading byte order
// mark (a list written on Windows) are dropped, nothing else. Returns false,
// with a message that names the file, when it cannot be read or holds a NUL
// byte (a song given by mistake, not a list).
bool read_song_list(const std::string& list_file, std::vector<std::string>& paths, std::string& error);

// The paths in order, each song once: a later path that is the same absolute
// path as an earlier one once links are resolved is dropped. Hard links and
// copies are songs of their own.
std::vector<std::string> distinct_songs(const std::vector<std::string>& paths);

// One name per path: its file name, or, when an earlier path of the list
// already has that name (compared without case, as unique_output_name does),
// the first free "name (2).ext", "name (3).ext", ...
std::vector<QString> output_names(const std::vector<std::string>& paths);

// Which songs of paths the names stand for: the same file however either is
// written (relative or absolute, through links). On return, missing holds
// the first name that stands for no song of the list, or is empty.
std::vector<bool> songs_named(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                              std::string& missing);

// The shard's songs in list order, each with its name from output_names and
// swap_tracks from swapped (one entry per path, or empty for none).
std::vector<SelectedSong> select_songs(const std::vector<std::string>& paths, Shard shard,
                                       const std::vector<bool>& swapped = {});

}  // namespace cantora::jobs
