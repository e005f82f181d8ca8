/*
 * Builds the problem report as one string and saves it. system_facts asks the running system and
 * libraries, problem_report_text joins those facts with the batch's choices and the songs that
 * ended badly, and save_problem_report writes the text out; the caller carries the data from one
 * to the next, and no state is kept between calls. A fact that could not be found stays empty
 * until problem_report_text prints it as "unknown". Song names, paths, reasons and logs pass
 * through shown_text or shown_lines before they are joined.
 */
#include "jobs/batch/problem_report.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "platform/version.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QtGlobal>

#include <sys/utsname.h>

namespace cantora::jobs {

namespace {

// The version comes packed into one integer, which the macros take apart: 0x010203 becomes 1.2.3.
QString library_version(const char* name, unsigned version)
{
    return QStringLiteral("%1 %2.%3.%4")
        .arg(QLatin1String(name))
        .arg(AV_VERSION_MAJOR(version))
        .arg(AV_VERSION_MINOR(version))
        .arg(AV_VERSION_MICRO(version));
}

// A value of os-release: maybe quoted, with shell escapes inside the quotes.
QString os_release_value(QString value)
{
    value = value.trimmed();
    // At least two characters are required, so that a lone quote is not taken for both the opening
    // and the closing one.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
        QString plain;
        for (qsizetype i = 0; i < value.size(); ++i) {
            // The backslash is dropped and the next character taken as it stands, so a doubled
            // backslash gives one. A backslash at the very end has nothing to escape and stays.
            if (value[i] == u'\\' && i + 1 < value.size())
                ++i;
            plain += value[i];
        }
        return plain;
    }
    return value;
}

QString yes_no(bool value) { return value ? Text::tr("yes") : Text::tr("no"); }

QString track_mapping_text(TrackMapping mapping)
{
    switch (mapping) {
    case TrackMapping::Track1LeftTrack2Right: return Text::tr("Track 1->left;track 2->right");
    case TrackMapping::Track1RightTrack2Left: return Text::tr("Track 1->right;track 2->left");
    case TrackMapping::KeepTracks: return Text::tr("Keep tracks");
    case TrackMapping::VocalLeft: return Text::tr("Singer on the left (found automatically)");
    case TrackMapping::VocalRight: return Text::tr("Singer on the right (found automatically)");
    }
    // A value that no case names is shown as its number rather than left blank.
    return QString::number(static_cast<int>(mapping));
}

// Every line of text indented, so a log's lines stand apart from the headings.
QString indented(const QString& text, const QString& indent)
{
    QString result;
    for (const QString& line : text.split(u'\n')) {
        if (!line.isEmpty())
            result += indent + line;
        result += u'\n';
    }
    // Splitting "a\n" gives "a" and an empty part, which become an indented a and two line ends.
    // The surplus is cut here, so the text ends with exactly one, whether or not the input ended
    // with any.
    while (result.endsWith(QStringLiteral("\n\n")))
        result.chop(1);
    return result;
}

}  // namespace

QString distribution_name(const QString& os_release)
{
    QFile file(os_release);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString pretty;
    QString name;
    QString version;
    // Far more than any os-release holds: the file is the system's, but a
    // link to something endless must not hang the report.
    for (int count = 0; count < 200 && !file.atEnd(); ++count) {
        // A longer line arrives in pieces of at most 4096 bytes, each counted as a line, so the
        // loop reads 819,200 bytes at the most.
        const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
        // indexOf gives -1 when there is no equals sign and 0 when nothing stands before it; both
        // kinds of line are skipped for want of a key.
        const qsizetype equals = line.indexOf(u'=');
        if (line.startsWith(u'#') || equals <= 0)
            continue;
        const QString key = line.left(equals);
        const QString value = os_release_value(line.mid(equals + 1));
        // When a key comes twice the later line wins, as it would for a shell reading the file.
        if (key == QLatin1String("PRETTY_NAME"))
            pretty = value;
        else if (key == QLatin1String("NAME"))
            name = value;
        else if (key == QLatin1String("VERSION"))
            version = value;
    }
    if (!pretty.isEmpty())
        return pretty;
    // Trimming removes the joining space when NAME or VERSION is missing, and leaves an empty text
    // when both are.
    return QStringList{name, version}.join(u' ').trimmed();
}

SystemFacts system_facts(const QString& os_release)
{
    SystemFacts facts;
    facts.distribution = distribution_name(os_release);
    struct utsname names {};
    // When uname fails, kernel stays empty and the other facts are still gathered.
    if (::uname(&names) == 0)
        facts.kernel = QStringLiteral("%1 %2 %3")
                           .arg(QString::fromLocal8Bit(names.sysname), QString::fromLocal8Bit(names.release),
                                QString::fromLocal8Bit(names.machine));
    facts.qt = QString::fromLatin1(qVersion());
    // These functions answer for the libraries loaded at run time; the headers' version macros
    // would give the ones the program was built against.
    facts.libraries = QStringList{library_version("libavcodec", avcodec_version()),
                                  library_version("libavformat", avformat_version()),
                                  library_version("libavfilter", avfilter_version()),
                                  library_version("libavutil", avutil_version()),
                                  library_version("libswscale", swscale_version()),
                                  library_version("libswresample", swresample_version())}
                          .join(QStringLiteral(", "));
    return facts;
}

QString problem_report_text(const TaskList& tasks, const ReportedBatch& batch, const SystemFacts& system)
{
    const QString unknown = Text::tr("unknown");
    const auto or_unknown = [&unknown](const QString& text) { return text.isEmpty() ? unknown : text; };
    QString text = Text::tr("Cantora problem report") + u'\n';
    text += Text::tr("Cantora version: %1").arg(QString::fromLatin1(platform::program_version())) + u'\n';
    text += Text::tr("System: %1").arg(or_unknown(system.distribution)) + u'\n';
    text += Text::tr("Kernel: %1").arg(or_unknown(system.kernel)) + u'\n';
    text += Text::tr("Qt: %1").arg(or_unknown(system.qt)) + u'\n';
    text += Text::tr("Media libraries: %1").arg(or_unknown(system.libraries)) + u'\n';

    const ConversionSettings& settings = batch.settings;
    text += u'\n';
    text += (batch.ran ? Text::tr("Choices of the last batch:") : Text::tr("Choices (no batch has run yet):")) + u'\n';
    // One decimal is always printed, so a target of -23 reads "-23.0 LUFS"; without a target the
    // songs keep their own loudness.
    const QString loudness = settings.loudness_target
                                 ? Text::tr("%1 LUFS").arg(QString::number(*settings.loudness_target, 'f', 1))
                                 : Text::tr("as the songs are");
    // Standard and type are tested against 0, the aspect against 1; any other value falls to the
    // second name.
    const std::pair<QString, QString> choices[] = {
        {Text::tr("Video standard"), settings.video_standard == 0 ? QStringLiteral("PAL") : QStringLiteral("NTSC")},
        {Text::tr("Encoding type"), settings.encoding_type == 0 ? QStringLiteral("VCD") : QStringLiteral("DVD")},
        {Text::tr("Aspect ratio"), settings.aspect_choice == 1 ? QStringLiteral("16:9") : QStringLiteral("4:3")},
        {Text::tr("Track mapping"), track_mapping_text(settings.track_mapping)},
        {Text::tr("Loudness"), loudness},
        {Text::tr("Skip songs already converted"), yes_no(settings.skip_existing)},
        {Text::tr("Songs converted at once"), QString::number(batch.song_slots)},
        {Text::tr("Output folder"), or_unknown(shown_text(settings.output_folder))},
    };
    // Both texts go in with one arg call, so a "%1" inside a folder's name is not replaced in
    // turn.
    for (const auto& [name, value] : choices)
        text += QStringLiteral("  ") + Text::tr("%1: %2").arg(name, value) + u'\n';

    int count = 0;
    // The songs are gathered apart from text because the heading above them needs their final
    // count.
    QString songs;
    for (const ConversionTask& task : tasks) {
        if (task.status != TaskStatus::Failed && task.status != TaskStatus::CutShort)
            continue;
        ++count;
        songs += u'\n';
        // The number goes in first and the file name last, so percent signs in the name are left
        // as they are.
        songs += QStringLiteral("%1. %2").arg(count).arg(shown_text(task.file_name)) + u'\n';
        songs += QStringLiteral("  ") + Text::tr("File: %1").arg(shown_text(task.path)) + u'\n';
        songs += QStringLiteral("  ") + Text::tr("Status: %1").arg(task_status_text(task.status)) + u'\n';
        songs += QStringLiteral("  ") + Text::tr("Reason: %1").arg(or_unknown(shown_text(task.failure_reason))) + u'\n';
        songs += QStringLiteral("  ") + Text::tr("Log:") + u'\n';
        songs += task.engine_log.trimmed().isEmpty() ? QStringLiteral("    ") + Text::tr("(no log)") + u'\n'
                                                     : indented(shown_lines(task.engine_log), QStringLiteral("    "));
    }
    text += u'\n';
    text += count ? Text::tr("Songs that failed or were cut short: %1").arg(count) + u'\n' + songs
                  : Text::tr("No song failed or was cut short.") + u'\n';
    return text;
}

// The file at path stays as it was until commit succeeds, since QSaveFile writes to a temporary
// file first. An empty optional means success.
std::optional<QString> save_problem_report(const QString& path, const QString& text)
{
    QSaveFile file(path);
    // Qt words some errors itself and leaves the rest to the C library.
    const auto failed = [&file] { return error_line_text(file.errorString().toStdString()); };
    if (!file.open(QIODevice::WriteOnly))
        return failed();
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        // The error is put into words before cancelWriting, which changes the file's error state
        // itself.
        const QString error = failed();
        file.cancelWriting();
        return error;
    }
    // Buffered bytes are flushed and the file renamed here, so a full disk may show up only now,
    // after write has accepted everything.
    if (!file.commit())
        return failed();
    return std::nullopt;
}

}  // namespace cantora::jobs
