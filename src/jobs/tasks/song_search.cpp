/*
 * Turns a mix of file and folder paths into one ordered list of songs. find_songs hands each path
 * to a Search, which keeps the set of folders already entered and the result across all of them,
 * so a folder named twice is listed once. Each folder is read completely, sorted with
 * natural_less, and only then are its songs appended and its sub-folders entered, depth first.
 * Folders that fail to open or read are recorded with their errno and the search goes on.
 */
#include "jobs/tasks/song_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace cantora::jobs {

namespace {

using FolderIdentity = std::pair<dev_t, ino_t>;

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string joined(const std::string& folder, const std::string& name)
{
    return folder.ends_with('/') ? folder + name : folder + '/' + name;
}

class Search {
public:
    explicit Search(const std::string& output_folder)
    {
        // When the output folder is empty, missing or no folder, output_ stays unset; an unset
        // optional equals no identity, so nothing is excluded.
        struct stat info {};
        if (!output_folder.empty() && ::stat(output_folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            output_ = FolderIdentity{info.st_dev, info.st_ino};
    }

    void add(const std::string& path)
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            // Probed later like any file, which says what is wrong with it.
            result_.songs.push_back(path);
            return;
        }
        // Goes straight to search, without the comparison with output_ that sub-folders get, so a
        // folder the caller names is searched regardless.
        search(path, {info.st_dev, info.st_ino});
    }

    SongSearch take() { return std::move(result_); }

private:
    void search(const std::string& folder, FolderIdentity identity)
    {
        // A folder reached again (through a link, or named twice) adds nothing new.
        if (!searched_.insert(identity).second)
            return;
        errno = 0;
        const Directory directory(::opendir(folder.c_str()));
        if (!directory) {
            unreadable(folder, errno);
            return;
        }
        struct Entry {
            std::string name;
            bool folder = false;
            FolderIdentity identity{};
        };
        std::vector<Entry> entries;
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared on each round because the fstatat below may have set it. After
            // a failure the entries read so far are still used.
            errno = 0;
            const dirent* entry = ::readdir(directory.get());
            if (!entry) {
                if (errno != 0)
                    unreadable(folder, errno);
                break;
            }
            const std::string name = entry->d_name;
            if (name.starts_with('.'))
                continue;
            struct stat info {};
            // Through links: a link to a folder is searched like the folder.
            // One that leads nowhere keeps a song's name and is probed, so
            // the user hears why it cannot be read.
            if (::fstatat(::dirfd(directory.get()), name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
                const FolderIdentity sub{info.st_dev, info.st_ino};
                // Only a first filter: two entries of this folder may lead to the same sub-folder,
                // and both pass here. The insert at the top of search then stops the second.
                if (sub != output_ && !searched_.contains(sub))
                    entries.push_back({name, true, sub});
            } else if (is_song_file_name(name)) {
                entries.push_back({name, false, {}});
            }
        }
        // readdir gives no useful order, so sorting is what makes the list predictable.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return natural_less(a.name, b.name); });
        for (const Entry& entry : entries) {
            if (entry.folder)
                search(joined(folder, entry.name), entry.identity);
            else
                result_.songs.push_back(joined(folder, entry.name));
        }
    }

    void unreadable(const std::string& folder, int error)
    {
        // Both vectors grow together, so an index into one fits the other.
        result_.unreadable.push_back(folder);
        result_.unreadable_errors.push_back(error);
    }

    std::optional<FolderIdentity> output_;
    std::set<FolderIdentity> searched_;
    SongSearch result_;
};

}  // namespace

bool natural_less(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Digit runs as numbers: without leading zeros, the longer is
            // larger, and equal lengths compare digit by digit.
            const std::size_t a_start = i;
            const std::size_t b_start = j;
            while (i < a.size() && is_digit(a[i]))
                ++i;
            while (j < b.size() && is_digit(b[j]))
                ++j;
            std::string_view x = a.substr(a_start, i - a_start);
            std::string_view y = b.substr(b_start, j - b_start);
            // A run of zeros only has no other digit to find, so min cuts at its full length and
            // leaves it empty: "000" equals "0" and is less than "1".
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            // "song 2" against "song 10" compares lengths 1 and 2, so 2 comes first.
            if (x.size() != y.size())
                return x.size() < y.size();
            if (x != y)
                return x < y;
            continue;
        }
        const char x = ascii_lower(a[i]);
        const char y = ascii_lower(b[j]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        // Compared as unsigned above, so the bytes of non-ASCII UTF-8 characters sort after ASCII
        // whether or not char is signed.
        ++i;
        ++j;
    }
    // At most one name has text left here, and the one that ran out comes first: "a" before "ab".
    if (i < a.size() || j < b.size())
        return j < b.size();
    // Names equal but for case or leading zeros still need one order.
    return a < b;
}

SongSearch find_songs(const std::vector<std::string>& paths, const std::string& output_folder)
{
    Search search(output_folder);
    for (const std::string& path : paths)
        search.add(path);
    return search.take();
}

bool is_song_file_name(std::string_view name)
{
    for (const std::string_view extension : {".mpg", ".mpeg", ".vob", ".dat"}) {
        // A name equal to the extension, such as ".mpg", is refused; the test also keeps the
        // subtraction below from wrapping.
        if (name.size() <= extension.size())
            continue;
        const std::string_view tail = name.substr(name.size() - extension.size());
        if (std::equal(tail.begin(), tail.end(), extension.begin(),
                       [](char c, char e) { return ascii_lower(c) == e; }))
            return true;
    }
    return false;
}

}  // namespace cantora::jobs
