// Not a test: takes the README's screenshot of the real window, with a task
// in every status. Run by scripts/screenshot.sh under Xvfb:
//   test_ui --gtest_also_run_disabled_tests --gtest_filter=Screenshot.*
// with CANTORA_SCREENSHOT naming the PNG to write.
#include "ui/cantora_dlg.h"

#include "support/files.h"
#include "ui_songs.h"

#include <QApplication>
#include <QComboBox>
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

// The stand-in engine's scripts (tests/fake_engine): song 1 converts, song 2
// fails, songs 3 and 4 convert side by side (at 75 % and 25 %) until
// stopped, song 5 waits.
const char* script_for(const std::string& name)
{
    if (name == "甜蜜蜜.mpg")
        return "fail 3";
    if (name == "朋友.mpg")
        return "hold 3000000";
    if (name == "童年.mpg")
        return "hold 1000000";
    return "";
}

TEST(Screenshot, DISABLED_MainWindowWithEveryStatus)
{
    const char* target = std::getenv("CANTORA_SCREENSHOT");
    ASSERT_NE(target, nullptr) << "CANTORA_SCREENSHOT names the PNG to write";
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "KTV歌曲";
    std::filesystem::create_directories(folder);
    QStringList songs;
    for (const char* name : {"月亮代表我的心.mpg", "甜蜜蜜.mpg", "朋友.mpg", "童年.mpg", "小城故事.mpg"}) {
        mksample::SampleSpec spec = test::ktv_song(4.0);
        spec.videos[0] = mksample::VideoSpec{"mpeg2video", 720, 576, {25, 1}, {64, 45}};
        const std::string path = (folder / name).string();
        ASSERT_TRUE(test::write_song(spec, path));
        test::write_file(path + ".script", script_for(name));
        songs << QString::fromStdString(path);
    }

    CCantoraDlg dialog(nullptr, CANTORA_BINARY_DIR "/cantora-fake-engine");
    dialog.resize(880, 520);
    dialog.show();
    dialog.set_file_chooser([songs](const jobs::FileDialogRequest&) { return std::optional<QStringList>(songs); });
    QSignalSpy read(&dialog, &CCantoraDlg::songsRead);
    dialog.on_add();
    ASSERT_TRUE(read.wait(10000));
    dialog.findChild<QRadioButton*>(QStringLiteral("dvd"))->setChecked(true);
    dialog.findChild<QRadioButton*>(QStringLiteral("aspect_16_9"))->setChecked(true);
    // An existing folder: Start would first ask to make a missing one.
    const std::filesystem::path output = std::filesystem::temp_directory_path() / "转换输出";
    std::filesystem::create_directories(output);
    dialog.output_path_edit()->setText(QString::fromStdString(output.string()));
    dialog.song_slots_choice()->setCurrentIndex(1);

    QSignalSpy started(&dialog, &CCantoraDlg::taskStarted);
    QSignalSpy progress(&dialog, &CCantoraDlg::progressShown);
    dialog.on_start();
    while (started.count() < 4) {
        ASSERT_TRUE(started.wait(10000));
    }
    const auto both_shown = [&] {
        return dialog.task_list_view()->item(2, 6)->text().endsWith(u"75%")
               && dialog.task_list_view()->item(3, 6)->text().endsWith(u"25%");
    };
    while (!both_shown()) {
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
