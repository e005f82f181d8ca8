/*
 * Converts songs with the real runner inside the test process, then decodes the files that come
 * out so that tests can judge them. run_batch_in_process probes the paths, starts the runner and
 * sleeps in the view's wait until batch_finished wakes it. The worker meanwhile files each outcome
 * under its task's position and calls the test's hooks. The decoding half shares no state with the
 * batch: decode_output reads a file into one record, and valid_disc_output turns that record into
 * a pass or a failure that names the path.
 */
#include "batch_harness.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "platform/conversion_control.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cantora::test {

namespace {

// The worker's calls go straight through, as in cantora-batch: this thread
// only waits while the batch runs.
class HarnessView final : public jobs::BatchView {
public:
    // Keeps references, so the caller's hooks and outcome list have to outlive the view.
    HarnessView(const BatchHooks& hooks, std::vector<jobs::TaskOutcome>& outcomes) : hooks_(hooks), outcomes_(outcomes)
    {
    }

    // Runs fn at once on the calling thread. Queued for the owner it would not run, since that
    // thread is asleep in wait.
    void call_on_owner_thread(const std::function<void()>& fn) override { fn(); }
    void set_buttons(const jobs::ButtonStates&) override {}
    void refresh_task_list() override {}
    void set_progress(int current, int) override
    {
        // A message that comes before the first task or between two tasks belongs to no position
        // and is dropped.
        if (hooks_.progress && current_ != kNone)
            hooks_.progress(current_, current);
    }
    void task_started(std::size_t position, const jobs::ConversionTask&) override
    {
        current_ = position;
        if (hooks_.started)
            hooks_.started(position);
    }
    void task_finished(std::size_t position, const jobs::ConversionTask&, const jobs::TaskOutcome& outcome) override
    {
        current_ = kNone;
        // Grows the list on demand: position 2 on an empty list makes three entries, the first two
        // of them default ones.
        if (outcomes_.size() <= position)
            outcomes_.resize(position + 1);
        outcomes_[position] = outcome;
        if (hooks_.finished)
            hooks_.finished(position);
    }
    void batch_finished() override
    {
        // The flag changes under the lock, so the wake-up cannot fall between the waiter's look at
        // it and its going to sleep.
        std::lock_guard lock(mutex_);
        finished_ = true;
        signal_.notify_all();
    }

    bool wait(int seconds)
    {
        std::unique_lock lock(mutex_);
        // The predicate covers a batch that ended before the wait began, and wake-ups without a
        // cause. False means that the time ran out.
        return signal_.wait_for(lock, std::chrono::seconds(seconds), [this] { return finished_; });
    }

private:
    // The largest size_t, which no list position reaches; it stands for no task in hand.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const BatchHooks& hooks_;
    std::vector<jobs::TaskOutcome>& outcomes_;
    std::size_t current_ = kNone;
    std::mutex mutex_;
    std::condition_variable signal_;
    bool finished_ = false;
};

}  // namespace

BatchRun run_batch_in_process(const std::vector<std::string>& paths, const jobs::ConversionSettings& settings,
                              const BatchHooks& hooks, int timeout_seconds)
{
    BatchRun run;
    NoRows rows;
    run.probes = jobs::add_paths(paths, run.tasks, rows, jobs::ProbeMessageSink{});
    // With no accepted song there is nothing to wait for: the run counts as ended and no runner is
    // made.
    if (run.tasks.empty()) {
        run.ended = true;
        return run;
    }

    // Declared before the runner that calls it. Locals are destroyed in reverse order, so the view
    // outlives the runner even when an exception leaves this function.
    HarnessView view(hooks, run.outcomes);
    platform::ConversionControl& control = platform::conversion_control();
    auto runner = std::make_unique<jobs::BatchRunner>(run.tasks, view, control);
    NobodyAsks user;
    QString folder_text = settings.output_folder;
    // Any other result leaves ended false and every outcome a default one.
    if (runner->start(settings, folder_text, user) == jobs::BatchRunner::StartResult::Started) {
        run.ended = view.wait(timeout_seconds);
        if (run.ended)
            runner->join_finished_worker();
        else
            runner->request_stop();  // the destructor then waits for the song in hand
    }
    // The worker writes to run.outcomes through the view, so it has to be gone before this thread
    // resizes the list.
    runner.reset();
    // Tasks that never finished get a default outcome, which keeps one entry per task.
    run.outcomes.resize(run.tasks.size());
    return run;
}

DecodedOutput decode_output(const std::string& path)
{
    DecodedOutput result;
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        result.error = "cannot open: " + engine::library_error_text(ret);
        return result;
    }
    // Owned only from here on: a failed open has already freed the context and left raw null.
    engine::InputContextPtr input(raw);
    if ((ret = avformat_find_stream_info(input.get(), nullptr)) < 0) {
        result.error = "no stream information: " + engine::library_error_text(ret);
        return result;
    }
    result.format = input->iformat->name;

    // One slot per stream known by now. The slot of a stream that is neither video nor audio stays
    // null, and its packets are skipped below.
    std::vector<engine::CodecContextPtr> decoders(input->nb_streams);
    AVRational frame_rate{0, 1};
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_VIDEO && parameters->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (!codec) {
            result.error = std::string("no decoder for ") + avcodec_get_name(parameters->codec_id);
            return result;
        }
        engine::CodecContextPtr context(avcodec_alloc_context3(codec));
        if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0
            || avcodec_open2(context.get(), codec, nullptr) < 0) {
            result.error = std::string("cannot open the decoder of ") + codec->name;
            return result;
        }
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && result.video_codec.empty()) {
            result.video_codec = codec->name;
            result.width = parameters->width;
            result.height = parameters->height;
            // A zero numerator means that the average rate is unknown; the stream's base rate is
            // taken instead.
            frame_rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (result.audio_codec.empty()) {
                result.audio_codec = codec->name;
                result.sample_rate = parameters->sample_rate;
                result.channels = parameters->ch_layout.nb_channels;
            }
            ++result.audio_streams;
        }
        decoders[i] = std::move(context);
    }

    // Negative when there is no audio, which then matches no index. Counting a single stream keeps
    // a song with two audio tracks from doubling its samples.
    const int counted_audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    engine::PacketPtr packet(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    // Takes out the frames the decoder has ready. EAGAIN asks for more packets and EOF ends a
    // flushed decoder, so neither counts as an error. Samples are per channel: 1000 MP2 frames of
    // 1152 give 1152000, which is 24 s at 48000 Hz.
    const auto drain = [&](unsigned index) {
        AVCodecContext* decoder = decoders[index].get();
        for (;;) {
            const int got = avcodec_receive_frame(decoder, frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return;
            if (got < 0) {
                ++result.decode_errors;
                return;
            }
            if (decoder->codec_type == AVMEDIA_TYPE_VIDEO)
                ++result.video_frames;
            else if (static_cast<int>(index) == counted_audio)
                result.audio_samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    while ((ret = av_read_frame(input.get(), packet.get())) >= 0) {
        const auto index = static_cast<unsigned>(packet->stream_index);
        // The demuxer can add streams while it reads; an index past the slots made above belongs
        // to such a stream and is passed over.
        if (index < decoders.size() && decoders[index]) {
            if (avcodec_send_packet(decoders[index].get(), packet.get()) < 0)
                ++result.decode_errors;
            drain(index);
        }
        av_packet_unref(packet.get());
    }
    // The loop also ends on a read error. The counts are then partial, and the reason is returned
    // with them.
    if (ret != AVERROR_EOF) {
        result.error = "reading stopped: " + engine::library_error_text(ret);
        return result;
    }
    // An empty packet makes a decoder give up the pictures it still holds back for reordering;
    // without it the frame count would come out short.
    for (unsigned i = 0; i < decoders.size(); ++i) {
        if (decoders[i]) {
            avcodec_send_packet(decoders[i].get(), nullptr);
            drain(i);
        }
    }
    // Frames times the length of one: 250 pictures at 25/1 are 250 * 0.04 = 10 s. An unknown rate
    // leaves 0.
    if (frame_rate.num > 0)
        result.video_seconds = result.video_frames * av_q2d(av_inv_q(frame_rate));
    if (result.decode_errors)
        result.error = std::to_string(result.decode_errors) + " packets did not decode";
    return result;
}

::testing::AssertionResult valid_disc_output(const std::string& path, int min_frames)
{
    const DecodedOutput output = decode_output(path);
    // Looked at first, because after an error the other fields may be only partly filled.
    if (!output.error.empty())
        return ::testing::AssertionFailure() << path << ": " << output.error;
    if (output.format != "mpeg")
        return ::testing::AssertionFailure() << path << ": container " << output.format << ", not an MPEG program stream";
    // These are names of decoders, not of codec ids. A file without video has an empty name and
    // fails here too.
    if (output.video_codec != "mpeg1video" && output.video_codec != "mpeg2video")
        return ::testing::AssertionFailure() << path << ": video codec '" << output.video_codec << "'";
    if (output.audio_codec != "mp2")
        return ::testing::AssertionFailure() << path << ": audio codec '" << output.audio_codec << "'";
    if (output.video_frames < min_frames)
        return ::testing::AssertionFailure() << path << ": " << output.video_frames << " pictures, expected at least "
                                             << min_frames;
    return ::testing::AssertionSuccess();
}

}  // namespace cantora::test
