// Deciding whether a file can become a task, and filling its record.
//
// A file is accepted when the media library opens it, reads its stream
// information, and finds at least one video stream, every one of them MPEG-1
// or MPEG-2 video, and at least one audio track. The library reads the file
// only in a confined reader's child (confined_reader.h), never in the
// calling process: probe_file opens the file, hands the reader the
// descriptor and builds the result from its answer. Only a regular file
// (after following links) is opened at all: a FIFO, a device or a socket
// among the songs would block or never end, so it is rejected unopened, with
// the line for a file that cannot be opened. The three fixed lines of a
// rejection ("Couldn't open input stream.\n", "Couldn't find stream
// information.\n", "Didn't find a video stream.\n"; nothing for a wrong
// codec or a missing audio track) go to a message sink, standard output
// unless the caller routes them elsewhere; the result also says why a file
// was rejected, in words for a user. The audio tracks are listed in the
// order players number them (by stream id), each marked when it stops well
// before the picture and with its start, as is the picture's.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "jobs/base/local_input.h"
#include "jobs/tasks/conversion_task.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cantora::jobs {

// The display aspect of a picture, sar_num ÷ sar_den × width ÷ height computed
// in double, rounded to float and formatted "%.2f". An unknown sample aspect
// (0/1) gives "0.00".
QString aspect_ratio_text(int sar_num, int sar_den, int width, int height);

// "4:3" for "1.33", "16:9" for "1.78", "其它" for anything else.
QString aspect_label(const QString& ratio_text);

enum class ProbeRejection {
    None,
    CannotOpen,
    NoStreamInformation,
    NoVideoStream,
    VideoCodecNotMpeg,
    // A karaoke song without sound cannot come out right; said at Add rather
    // than as a puzzling failure at Start.
    NoAudioStream,
    // A FIFO, device, socket or folder: never opened, since opening or
    // reading one can wait for ever.
    NotRegularFile,
    // The reader's child crashed, took too long or answered nonsense: the
    // file is no song this program can read safely.
    Unreadable,
};

struct ProbeResult {
    ProbeRejection rejection = ProbeRejection::None;
    // The library's error text for CannotOpen / NoStreamInformation, the
    // codec's name for VideoCodecNotMpeg.
    std::string detail;
    std::optional<ConversionTask> task;  // present exactly when accepted
    // What the library said of the file at "error" level or worse, a line each.
    std::vector<std::string> library_errors;

    bool accepted() const { return rejection == ProbeRejection::None; }
    // "cannot open (…)", "no stream information (…)", "no video stream",
    // "video codec X is not MPEG-1/MPEG-2", "no audio track", "not a regular
    // file", "cannot be read (…)", in the chosen language; empty when accepted.
    QString reason() const;
};

using ProbeMessageSink = std::function<void(std::string_view line)>;

void write_to_standard_output(std::string_view line);

// Probes one narrow (UTF-8) path in the confined reader. A relative path
// is made absolute first (local_file_path) and the task records that
// absolute path. Any thread; probes of several threads run side by side.
ProbeResult probe_file(const std::string& narrow_path, const ProbeMessageSink& messages = write_to_standard_output);

// The reader's side: what the open song fd holds, read with the library in
// this process (the task without its path and names), and the answer that
// carries it; probe_result_from_answer reads any bytes, as a stranger's.
ProbeResult probe_song_descriptor(int fd);
std::string probe_answer(const ProbeResult& result);
ProbeResult probe_result_from_answer(const std::string& answer);

}  // namespace cantora::jobs
