// The media device library (libavdevice: capture and playback devices),
// loaded at run time when a run needs it rather than linked. A song's
// process never reads a device, and the library brings some fifty more
// shared objects (sound servers, X, SDL) that every song's start would
// otherwise load.
#pragma once

extern "C" {
#include <libavdevice/avdevice.h>
}

namespace cantora::engine {

struct DeviceLibrary {
    unsigned (*version)();
    int (*list_input_sources)(const AVInputFormat*, const char*, AVDictionary*, AVDeviceInfoList**);
    int (*list_output_sinks)(const AVOutputFormat*, const char*, AVDictionary*, AVDeviceInfoList**);
    void (*free_list_devices)(AVDeviceInfoList**);
    const AVInputFormat* (*input_audio_next)(const AVInputFormat*);
    const AVInputFormat* (*input_video_next)(const AVInputFormat*);
    const AVOutputFormat* (*output_audio_next)(const AVOutputFormat*);
    const AVOutputFormat* (*output_video_next)(const AVOutputFormat*);
};

// The library, loaded and its devices registered with the formats, on the
// first call; nullptr when it cannot be loaded (the run goes on without
// devices, and says so once).
const DeviceLibrary* device_library();

// Whether runs load the library at their start (they do unless told): a
// song's process, which reads a file and writes a file, is told not to.
void set_devices_at_start(bool wanted);
bool devices_at_start();

}  // namespace cantora::engine
