#include "jobs/tasks/song_search.h"

namespace cantora::jobs {

SongSearch find_songs(const std::vector<std::string>& paths, const std::string&)
{
    return {paths, {}};
}

bool is_song_file_name(std::string_view)
{
    return true;
}

}  // namespace cantora::jobs
