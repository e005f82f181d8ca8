#include "jobs/batch/batch_report.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "platform/descriptor_io.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cantora::jobs {

namespace {

const QString kNone = QStringLiteral("—");

// A cell a reader sees as written: its controls escaped (shown_text.h), and,
// when a spreadsheet would take it for a formula (or strip a leading tab or
// CR and then take it for one), a leading "'" inside the quotes, which makes
// it text. A name may begin with any of these.
QString csv_text_cell(const QString& text)
{
    const QString shown = shown_text(text);
    static const QString formula_start = QStringLiteral("=+-@\t\r");
    const bool formula = !shown.isEmpty() && formula_start.contains(shown.front());
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = formula;
    for (const QChar c : shown)
        quote = quote || special.contains(c);
    if (!quote)
        return shown;
    QString quoted = shown;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + (formula ? QStringLiteral("'") : QString()) + quoted + u'"';
}

// The columns that hold numbers by design (lengths, times, the gain) stay
// numbers, a negative gain too: the program writes them, "-2.50" or "—".
// Anything else there is taken as text.
QString csv_number_cell(const QString& number)
{
    static const QRegularExpression plain(QStringLiteral("^(-?[0-9]+(\\.[0-9]+)?|—)$"));
    return plain.match(number).hasMatch() ? number : csv_text_cell(number);
}

QString status_word(TaskStatus status)
{
    switch (status) {
    case TaskStatus::Done: return QStringLiteral("converted");
    case TaskStatus::Skipped: return QStringLiteral("skipped");
    case TaskStatus::Failed: return QStringLiteral("failed");
    case TaskStatus::CutShort: return QStringLiteral("cut short");
    case TaskStatus::Preparing:
    case TaskStatus::Processing: break;
    }
    return QStringLiteral("not converted");
}

QString seconds_text(double seconds) { return seconds > 0 ? QString::number(seconds, 'f', 1) : kNone; }

QString task_row(const ConversionTask& task, const ConversionSettings& settings)
{
    const QString output = task.status == TaskStatus::CutShort && !task.cut_short_output.isEmpty()
                               ? task.cut_short_output
                               : output_path(task, settings);
    const QStringList fields{
        csv_text_cell(task.path),
        csv_text_cell(output),
        csv_text_cell(status_word(task.status)),
        csv_text_cell(task.failure_reason),
        csv_number_cell(seconds_text(task.duration_seconds)),
        csv_number_cell(task.seconds_taken ? QString::number(*task.seconds_taken, 'f', 1) : kNone),
        csv_text_cell(task.vocal_verdict.isEmpty() ? kNone : task.vocal_verdict),
        csv_number_cell(task.loudness ? QString::number(task.loudness->gain_db, 'f', 2) : kNone),
    };
    return fields.join(u',');
}

// Two paths name one entry of the file system: the same file when both
// exist, else the same name in the same folder.
bool same_entry(const std::string& a, const std::string& b)
{
    struct stat a_info {};
    struct stat b_info {};
    if (::stat(a.c_str(), &a_info) == 0 && ::stat(b.c_str(), &b_info) == 0)
        return a_info.st_dev == b_info.st_dev && a_info.st_ino == b_info.st_ino;
    const auto split = [](const std::string& path) {
        const std::size_t slash = path.find_last_of('/');
        return std::pair(slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1),
                         slash == std::string::npos ? path : path.substr(slash + 1));
    };
    const auto [a_folder, a_name] = split(a);
    const auto [b_folder, b_name] = split(b);
    if (a_name != b_name)
        return false;
    if (::stat(a_folder.c_str(), &a_info) == 0 && ::stat(b_folder.c_str(), &b_info) == 0)
        return a_info.st_dev == b_info.st_dev && a_info.st_ino == b_info.st_ino;
    return a == b;
}

}  // namespace

std::optional<QString> report_path_conflict(const std::string& report_path, const TaskList& tasks,
                                            const std::vector<RefusedSong>& refused,
                                            const ConversionSettings& settings)
{
    const std::string report = local_file_path(report_path);
    const auto taken_by = [&report](const QString& path) {
        return !path.isEmpty() && same_entry(report, local_file_path(narrow_or_empty(path)));
    };
    for (const ConversionTask& task : tasks) {
        if (taken_by(task.path))
            return Text::tr("the report %1 would replace the song %2").arg(from_narrow(report_path), task.path);
        for (const QString& output : {output_path(task, settings), task.cut_short_output})
            if (taken_by(output))
                return Text::tr("the report %1 would replace the output %2").arg(from_narrow(report_path), output);
    }
    for (const RefusedSong& song : refused)
        if (taken_by(from_narrow(song.path)))
            return Text::tr("the report %1 would replace the song %2")
                .arg(from_narrow(report_path), from_narrow(song.path));
    return std::nullopt;
}

bool write_batch_report(const std::string& report_path, const TaskList& tasks,
                        const std::vector<RefusedSong>& refused, const ConversionSettings& settings,
                        std::string& error)
{
    if (report_path.empty()) {
        error = narrow_or_empty(Text::tr("no report file given"));
        return false;
    }
    if (const std::optional<QString> conflict = report_path_conflict(report_path, tasks, refused, settings)) {
        error = narrow_or_empty(*conflict);
        return false;
    }

    // The byte-order mark tells spreadsheet programs the file is UTF-8.
    QString text = QStringLiteral("\xFEFF")
                   + QStringLiteral("input,output,status,reason,song_seconds,seconds_taken,singer_track,"
                                    "loudness_gain_db\r\n");
    for (const ConversionTask& task : tasks)
        text += task_row(task, settings) + QStringLiteral("\r\n");
    for (const RefusedSong& song : refused) {
        // Narrow and escaped as it is, so a name that is not UTF-8 still
        // shows its bytes rather than replacement marks.
        const QStringList fields{csv_text_cell(QString::fromStdString(shown_text(local_file_path(song.path)))),
                                 QString(),
                                 QStringLiteral("refused"),
                                 csv_text_cell(from_narrow(song.reason)),
                                 kNone,
                                 kNone,
                                 kNone,
                                 kNone};
        text += fields.join(u',') + QStringLiteral("\r\n");
    }
    const QByteArray bytes = text.toUtf8();

    // Written beside its name and renamed over it, so a report cut off by a
    // full disk or a crash never replaces a whole one.
    const std::string report = local_file_path(report_path);
    const std::string folder = report.substr(0, report.find_last_of('/') + 1);
    int fd = -1;
    std::string temporary;
    int open_error = EEXIST;
    for (int attempt = 0; attempt < 20 && fd < 0 && open_error == EEXIST; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", QRandomGenerator::global()->generate());
        temporary = folder + ".cantora-report-" + suffix + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        open_error = fd < 0 ? errno : 0;
    }
    const auto failed = [&](int code) {
        error = narrow_or_empty(
            Text::tr("cannot write the report %1: %2").arg(from_narrow(report_path), system_error_text(code)));
        return false;
    };
    if (fd < 0)
        return failed(open_error);
    const bool written
        = platform::write_all(fd, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
                         && ::fsync(fd) == 0;
    const int write_error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return failed(write_error);
    }
    if (std::rename(temporary.c_str(), report.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary.c_str());
        return failed(rename_error);
    }
    if (const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    error.clear();
    return true;
}

}  // namespace cantora::jobs
