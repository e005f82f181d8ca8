// The problem report: plain text a user sends to whoever supports Cantora
// for them, so that they need not describe anything by hand. It holds the
// program's version, the system it runs on, the choices of the batch, and
// for every song that failed or was cut short its name, its reason and its
// log. The headings are in the user's language; the logs as the engine
// wrote them. Names, reasons and logs come from strangers (a file's name, a
// song's process): their controls are shown escaped (jobs/base/shown_text.h).
#pragma once

#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/engine_arguments.h"

#include <QString>

#include <optional>

namespace cantora::jobs {

// What the report says about the machine.
struct SystemFacts {
    QString distribution;  // "Debian GNU/Linux 12 (bookworm)"; empty when unknown
    QString kernel;        // "Linux 6.1.0-18-amd64 x86_64"
    QString qt;            // the Qt the program runs with
    QString libraries;     // the media libraries it runs with, each with its version
};

// The running system's facts; the distribution from os_release (os-release(5)).
SystemFacts system_facts(const QString& os_release = QStringLiteral("/etc/os-release"));

// The distribution's name in an os-release file: PRETTY_NAME, else NAME and
// VERSION; empty when the file cannot be read or says neither.
QString distribution_name(const QString& os_release);

// The batch the report speaks of: the last one's choices, or, before any
// batch ran, the choices as they stand.
struct ReportedBatch {
    ConversionSettings settings;
    int song_slots = 1;  // songs converted at once
    bool ran = false;
};

QString problem_report_text(const TaskList& tasks, const ReportedBatch& batch, const SystemFacts& system);

// Writes the report to path as UTF-8, replacing the file only once the whole
// text is written; the error in words when it could not be.
std::optional<QString> save_problem_report(const QString& path, const QString& text);

}  // namespace cantora::jobs
