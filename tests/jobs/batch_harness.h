// A whole batch in this process, the way cantora-batch runs it: the paths
// probed into a task list, then the BatchRunner converting every task with
// the real engine on its worker thread, progress messages included. Hooks
// see each progress message and each finished task on the worker thread, so
// a test can act while a song is being converted or measure between songs.
//
// And what a converted output holds, read back with the library.
#pragma once

#include "jobs/batch/batch_runner.h"
#include "jobs/tasks/input_probe.h"
#include "jobs/tasks/task_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cantora::test {

// A task list shown nowhere, and a user who is asked nothing (a message
// fails the test).
class NoRows final : public jobs::TaskListView {
public:
    void clear_rows() override {}
    void append_row(const QStringList&) override {}
    int first_selected_row() const override { return -1; }
    void invalidate() override {}
};

class NobodyAsks final : public jobs::UserInteraction {
public:
    std::optional<QStringList> choose_files(const jobs::FileDialogRequest&) override { return std::nullopt; }
    void show_message(const QString& text) override { ADD_FAILURE() << "unexpected message: " << text.toStdString(); }
    bool ask_ok_cancel(const QString&, jobs::MessageIcon) override { return false; }
};

struct BatchHooks {
    // The task at position is about to be converted.
    std::function<void(std::size_t position)> started;
    // A progress message of the task at position, with its percent.
    std::function<void(std::size_t position, int percent)> progress;
    // After the task at position has been marked Done or Failed.
    std::function<void(std::size_t position)> finished;
};

struct BatchRun {
    std::vector<jobs::ProbeResult> probes;  // one per path, in order
    jobs::TaskList tasks;                   // the accepted ones, after the batch
    std::vector<jobs::TaskOutcome> outcomes;  // one per task
    bool ended = false;                      // the batch ended in time
};

// Probes paths, then converts the accepted ones into settings.output_folder
// (which need not exist). Gives up waiting after timeout_seconds.
BatchRun run_batch_in_process(const std::vector<std::string>& paths, const jobs::ConversionSettings& settings,
                              const BatchHooks& hooks = {}, int timeout_seconds = 600);

struct DecodedOutput {
    std::string error;  // empty when the file opened and every packet decoded
    std::string format;
    std::string video_codec;
    int width = 0, height = 0;
    int video_frames = 0;
    double video_seconds = 0;  // frames / frame rate
    std::string audio_codec;
    int audio_streams = 0;
    int sample_rate = 0, channels = 0;
    long long audio_samples = 0;
    int decode_errors = 0;
};

// Opens, demuxes and decodes every video and audio packet of the file.
DecodedOutput decode_output(const std::string& path);

// A VCD or DVD output: MPEG program stream, MPEG-1/2 video of at least
// min_frames pictures and MP2 audio, decoding without an error.
::testing::AssertionResult valid_disc_output(const std::string& path, int min_frames);

}  // namespace cantora::test
