// Where a song's output is written, so that nothing the operator owns is lost.
//
// The engine writes under a temporary name beside the final one. Only a
// complete run replaces the final name (a file an earlier batch left there
// is replaced, as it always was); a failed run removes its temporary file
// and leaves the old one untouched; a run cut short by Stop keeps its
// shorter file under the final name only when that name is free, else under
// a free name beside it ("song (cut short).mpg"). Paths are the absolute
// local paths the argument builder makes.
#pragma once

#include <QString>

#include <optional>

namespace cantora::jobs {

QString temporary_output_path(const QString& final_path);

// The folder exists (following links).
bool is_folder(const QString& path);

// Creates the folder and any missing parent; an error text when it cannot.
std::optional<QString> create_folder(const QString& path);

struct KeptOutput {
    QString path;   // where the output now is; empty when it was not kept
    QString error;  // why the output could not be kept; empty when it was
};

// After a run that ended with a whole file (complete) or a shorter one
// (cut short): moves the temporary file to its place.
KeptOutput keep_output(const QString& temporary_path, const QString& final_path, bool complete);

// After a failed run: the temporary file goes, the final name is not touched.
void discard_output(const QString& temporary_path);

}  // namespace cantora::jobs
