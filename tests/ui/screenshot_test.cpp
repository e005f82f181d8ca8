// Not a test: takes the README's screenshot of the real window, with a task
// in every status. Run by scripts/screenshot.sh under Xvfb:
//   test_ui --gtest_also_run_disabled_tests --gtest_filter=Screenshot.*
// with CANTORA_SCREENSHOT naming the PNG to write.
#include "ui/cantora_dlg.h"

#include "support/files.h"
#include "ui_songs.h"

#include "platform/conversion_control.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace cantora::ui {
namespace {

// Song 1 converts, song 2 fails, song 3 stays at 45 % until stopped.
int staged_engine(int argc, char** argv)
{
    const std::string input = argc > 2 ? argv[2] : "";
    platform::ConversionControl& control = platform::conversion_control();
    if (input.ends_with("甜蜜蜜.mpg")) {
        av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream #0:1: Invalid data found when processing input\n");
        return -3;
    }
    test::write_file(argv[argc - 1], "");
    if (!input.ends_with("朋友.mpg"))
        return 0;
    control.percent.store(45);
    platform::send_message(control.dialog_window.load(), platform::WM_ENGINE_PROGRESS,
                           platform::PROGRESS_SOURCE_ENGINE, 0);
    while (control.run_state.load() != platform::RunState::Stopped)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

TEST(Screenshot, DISABLED_MainWindowWithEveryStatus)
{
    const char* target = std::getenv("CANTORA_SCREENSHOT");
    ASSERT_NE(target, nullptr) << "CANTORA_SCREENSHOT names the PNG to write";
    // A short folder name, so the list shows the song names.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "KTV歌曲";
    std::filesystem::create_directories(folder);
    QStringList songs;
    for (const char* name : {"月亮代表我的心.mpg", "甜蜜蜜.mpg", "朋友.mpg", "童年.mpg"}) {
        mksample::SampleSpec spec = test::ktv_song(1.0);
        spec.videos[0] = mksample::VideoSpec{"mpeg2video", 720, 576, {25, 1}, {64, 45}};
        const std::string path = (folder / name).string();
        ASSERT_TRUE(test::write_song(spec, path));
        songs << QString::fromStdString(path);
    }

    CCantoraDlg dialog(nullptr, staged_engine);
    dialog.resize(880, 520);
    dialog.show();
    dialog.set_file_chooser([songs](const jobs::FileDialogRequest&) { return std::optional<QStringList>(songs); });
    dialog.on_add();
    dialog.findChild<QRadioButton*>(QStringLiteral("dvd"))->setChecked(true);
    dialog.findChild<QRadioButton*>(QStringLiteral("aspect_16_9"))->setChecked(true);
    // An existing folder: Start would first ask to make a missing one.
    const std::filesystem::path output = std::filesystem::temp_directory_path() / "转换输出";
    std::filesystem::create_directories(output);
    dialog.output_path_edit()->setText(QString::fromStdString(output.string()));
    for (int column = 0; column < 5; ++column)
        dialog.task_list_view()->resizeColumnToContents(column);
    dialog.task_list_view()->setColumnWidth(4, 250);

    QSignalSpy started(&dialog, &CCantoraDlg::taskStarted);
    QSignalSpy progress(&dialog, &CCantoraDlg::progressShown);
    dialog.on_start();
    while (started.count() < 3) {
        ASSERT_TRUE(started.wait(10000));
    }
    while (progress.isEmpty() || progress.last().at(0).toInt() != 45) {
        ASSERT_TRUE(progress.wait(10000));
    }
    // Let the window system draw what the dialog has painted.
    QSignalSpy settle(&dialog, &CCantoraDlg::batchFinished);
    settle.wait(500);

    const QPixmap shot = dialog.screen()->grabWindow(dialog.winId());
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(target), "PNG")) << target;

    dialog.on_stop();
    QSignalSpy finished(&dialog, &CCantoraDlg::batchFinished);
    if (dialog.runner().batch_active()) {
        EXPECT_TRUE(finished.wait(10000));
    }
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(output);
}

}  // namespace
}  // namespace cantora::ui
