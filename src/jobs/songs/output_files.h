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
// name's earlier file stays untouched. Paths are the absolute local paths the
// argument builder makes.
//
// A temporary file left by a killed batch is removed by a later batch into
// that folder once its process is gone from this machine and it has not
// changed for a while; a name from another machine is left alone, as its
// batch may still be writing (shards share folders).
#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace cantora::jobs {

// The folder exists (following links).
bool is_folder(const QString& path);

// Creates the folder and any missing parent; an error text when it cannot.
std::optional<QString> create_folder(const QString& path);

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

    // A new file in folder (ending with '/'); error() says why when none
    // could be made.
    static TemporaryOutput create(const QString& folder);

    bool valid() const { return fd_ >= 0; }
    const QString& path() const { return path_; }
    const QString& error() const { return error_; }
    // Open for writing; stays ours until the file is kept or removed.
    int descriptor() const { return fd_; }

    // The file goes; the name it would have taken is not touched.
    void remove();
    // Renames the file over final_path (complete) or to the first free
    // cut-short name beside it, and flushes the folder. The kept path, or
    // an error text (the file is then removed).
    struct Kept {
        QString path;
        QString error;
    };
    Kept keep(const QString& final_path, bool complete);

private:
    void close();

    QString path_;
    QString error_;
    int fd_ = -1;
};

// "NAME (cut short).EXT" for n == 1, "NAME (cut short N).EXT" after; the
// name's stem shortened at a character boundary when the name would pass
// 255 bytes.
QString cut_short_path(const QString& final_path, int n);

// Moves the file at from to the first free cut-short name beside
// final_path, never over a file; the name taken, or nullopt (errno set).
std::optional<QString> rename_to_cut_short_name(const QString& from, const QString& final_path);

// Flushes a folder's entries to disk (after a rename into it).
void flush_folder_of(const QString& path);

// Removes temporary files of batches gone from this machine from folder,
// those unchanged for at least quiet_for; how many.
int remove_stale_temporary_outputs(const QString& folder, std::chrono::seconds quiet_for);

}  // namespace cantora::jobs
