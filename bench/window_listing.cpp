// Benchmark: the window listing a library. Writes one small song and N-1
// hard links to it (songs of their own to the window), opens the window
// offscreen, hands it the N paths as its command line does, and measures
// how long until every row is there and the longest the window's event loop
// went without turning (a 1 ms timer's longest gap), several times; then
// how long showing the whole list again takes (a batch does it as a song
// starts or ends).
//
//   bench_window_listing [--songs N] [--runs R]
#include "mksample/sample.h"
#include "ui/cantora_app.h"
#include "ui/cantora_dlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

cantora::mksample::SampleSpec small_song()
{
    cantora::mksample::SampleSpec spec;
    spec.videos = {cantora::mksample::VideoSpec{"mpeg1video", 352, 288, {25, 1}, {1, 1}}};
    cantora::mksample::AudioTrackSpec track;
    track.codec = "mp2";
    track.sample_rate = 44100;
    track.channels = 2;
    spec.audio = {track, track};
    spec.format = "mpeg";
    spec.duration_seconds = 0.4;
    return spec;
}

struct Run {
    double seconds = 0;
    double longest_stall_ms = 0;
    int rows_at_longest_stall = 0;  // when it ended
    int rows = 0;
    double refresh_ms = 0;  // the whole list shown again, as a batch does when a song starts or ends
};

Run list_once(const QStringList& songs)
{
    cantora::ui::CCantoraDlg dialog;
    dialog.show();
    QApplication::processEvents();

    Run run;
    QElapsedTimer clock;
    QElapsedTimer since_tick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &dialog, [&] {
        const double stall = since_tick.nsecsElapsed() / 1e6;
        if (stall > run.longest_stall_ms) {
            run.longest_stall_ms = stall;
            run.rows_at_longest_stall = dialog.task_list_view()->rowCount();
        }
        since_tick.restart();
    });
    QEventLoop loop;
    QObject::connect(&dialog, &cantora::ui::CCantoraDlg::songsRead, &loop, &QEventLoop::quit);
    tick.start(1);
    clock.start();
    since_tick.start();
    dialog.add_user_paths(songs);
    // The call itself counts as a stall too.
    run.longest_stall_ms = std::max(run.longest_stall_ms, since_tick.nsecsElapsed() / 1e6);
    loop.exec();
    run.seconds = clock.nsecsElapsed() / 1e9;
    run.rows = dialog.task_list_view()->rowCount();
    tick.stop();
    QElapsedTimer refresh;
    refresh.start();
    dialog.refresh_task_list();
    QApplication::processEvents();
    run.refresh_ms = refresh.nsecsElapsed() / 1e6;
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    int songs = 2000;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--songs"))
            songs = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::atoi(argv[i + 1]);
    }
    if (songs < 1 || runs < 1) {
        std::fputs("usage: bench_window_listing [--songs N] [--runs R]\n", stderr);
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toUtf8());
    QApplication application(argc, argv);

    QTemporaryDir folder;
    const std::string first = folder.filePath(QStringLiteral("00001.mpg")).toStdString();
    if (const std::string error = cantora::mksample::write_sample(small_song(), first); !error.empty()) {
        std::fprintf(stderr, "cannot write %s: %s\n", first.c_str(), error.c_str());
        return 1;
    }
    QStringList paths{QString::fromStdString(first)};
    for (int i = 2; i <= songs; ++i) {
        const QString path = folder.filePath(QStringLiteral("%1.mpg").arg(i, 5, 10, QLatin1Char('0')));
        std::filesystem::create_hard_link(first, path.toStdString());
        paths << path;
    }

    for (int i = 1; i <= runs; ++i) {
        const Run run = list_once(paths);
        std::printf("run %d: %d rows in %.2f s, longest event-loop stall %.1f ms (ended at row %d); "
                    "the list shown again in %.1f ms\n",
                    i, run.rows, run.seconds, run.longest_stall_ms, run.rows_at_longest_stall, run.refresh_ms);
    }
    return 0;
}
