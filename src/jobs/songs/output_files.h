// Where a song's output is written, so that nothing the operator owns is lost.
//
// A song's own name in the output folder only ever holds a complete run that
// was read back and checked. Each run writes a temporary file that the batch
// creates new (O_EXCL, never through a link) under a short hidden name of its
// own in the output folder, ".cantora-PID-XXXXXX-HOST.part" (the batch's
// process id, random letters, the machine's name), and hands to the song's
// process as an open descriptor. A complete run is flushed and renamed over
// the song's name, the folder flushed after the rename; a run cut short keeps
// its file, when it holds a whole picture, as "NAME (cut short).EXT" ("(cut
// short 2)", ...), never over any file; everything else removes it, and the
// name's earlier file stays untouched.
//
// The batch holds its output folder open (OutputFolder) from Start to end and
// creates, renames and removes only relative to it: a folder renamed,
// removed or unmounted under the batch never sends a song to whatever now
// has its path, and still_named_by_its_path() tells the batch to stop
// starting songs there.
//
// FAT and exFAT refuse ? : * " < > | \ and a trailing dot or space in a
// name: on such a disk (as statfs names it) every name is given in its
// fat_safe_name form from the start; where statfs cannot tell (a FUSE
// mount), a name the final rename refuses (EINVAL, EPERM) is given in that
// form instead. Cut-short names are built from the name given. Where neither
// RENAME_NOREPLACE nor a hard link exists, a cut-short name is taken by
// looking first and renaming after, under a lock of this process (one batch
// writes a folder).
//
// A temporary file left by a killed batch is removed by a later batch into
// that folder once its process is gone from this machine and it has not
// changed for a while; a name from another machine is left alone, as its
// batch may still be writing (shards share folders).
#pragma once

#include "platform/descriptor_io.h"

#include <QString>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

namespace cantora::jobs {

// The folder exists (following links).
bool is_folder(const QString& path);

// Creates the folder and any missing parent; an error text when it cannot.
std::optional<QString> create_folder(const QString& path);

// A name a FAT or exFAT disk takes: ? : * " < > | \ as their full-width
// look-alikes (？ ： ＊ ＂ ＜ ＞ ｜ ＼), no trailing dot or space. Any other
// name comes back as it was.
QString fat_safe_name(const QString& file_name);

// The file system statfs names by this type holds only fat_safe_name names.
bool holds_only_fat_names(long file_system_type);

// The output folder, open from a batch's Start to its end.
class OutputFolder {
public:
    // folder ends with '/'; nullptr, with error set, when it cannot be opened.
    static std::shared_ptr<const OutputFolder> open(const QString& folder, QString& error);
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // As given to open, ending with '/'.
    const QString& path() const { return path_; }
    int descriptor() const { return fd_.get(); }
    // The path still leads to the folder that was opened (device and inode).
    bool still_named_by_its_path() const;
    // A FAT or exFAT disk: names are given in their fat_safe_name form.
    bool holds_only_fat_names() const { return fat_names_; }
    // The name a file called name takes here.
    QString name_given(const QString& name) const { return fat_names_ ? fat_safe_name(name) : name; }
    // Removes the file of that name (never a folder); false with errno set.
    bool remove(const QString& name) const;
    // Flushes the folder's entries to disk (after a rename into it).
    void flush() const;

private:
    OutputFolder(int fd, QString path);

    platform::OwnedDescriptor fd_;
    QString path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool fat_names_ = false;
};

// A run's temporary output: the file, open for writing, until it is kept or
// removed. Removes the file when destroyed still holding it.
class TemporaryOutput {
public:
    TemporaryOutput() = default;
    ~TemporaryOutput();
    TemporaryOutput(TemporaryOutput&& other) noexcept;
    TemporaryOutput& operator=(TemporaryOutput&& other) noexcept;
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    // A new file in folder; error() says why when none could be made.
    static TemporaryOutput create(std::shared_ptr<const OutputFolder> folder);

    bool valid() const { return fd_ >= 0; }
    const QString& path() const { return path_; }
    const QString& error() const { return error_; }
    // Open for writing; stays ours until the file is kept or removed.
    int descriptor() const { return fd_; }

    // The file goes; the name it would have taken is not touched.
    void remove();
    // Renames the file over name (complete) or to the first free cut-short
    // name beside it, in its folder, and flushes the folder; a name the
    // folder refuses is given in its fat_safe_name form. The kept path, or
    // an error text (the file is then removed).
    struct Kept {
        QString path;
        QString error;
    };
    Kept keep(const QString& name, bool complete);

private:
    void close();

    std::shared_ptr<const OutputFolder> folder_;
    QString name_;
    QString path_;
    QString error_;
    int fd_ = -1;
};

// "NAME (cut short).EXT" for n == 1, "NAME (cut short N).EXT" after; the
// name's stem shortened at a character boundary when the name would pass
// 255 bytes.
QString cut_short_path(const QString& final_path, int n);

// Moves the file at from to the first free cut-short name beside
// final_path, never over a file (a name refused as on FAT given in its
// fat_safe_name form); the path taken, or nullopt (errno set). For a song's
// process whose batch is gone, which holds no folder.
std::optional<QString> rename_to_cut_short_name(const QString& from, const QString& final_path);

// Flushes a folder's entries to disk (after a rename into it).
void flush_folder_of(const QString& path);

// Removes temporary files of batches gone from this machine from folder,
// those unchanged for at least quiet_for; how many.
int remove_stale_temporary_outputs(const OutputFolder& folder, std::chrono::seconds quiet_for);

// The calls that name files in a folder, as the kernel makes them: renameat2
// and linkat, both within the folder dir. Tests stand in for file systems
// they cannot mount (one that refuses some characters, one with neither
// RENAME_NOREPLACE nor links); puts calls in place and returns those they
// replace. Not while a batch runs.
struct NamingCalls {
    int (*rename)(int dir, const char* from, const char* to, unsigned int flags);
    int (*link)(int dir, const char* from, const char* to);
};
NamingCalls replace_naming_calls(NamingCalls calls);

}  // namespace cantora::jobs
