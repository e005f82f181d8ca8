/*
 * Opens the library by name at most once, looks up each entry point the engine needs and registers
 * the devices. The result, the filled table or null, is kept for the rest of the process. The
 * start flag is stored apart: it neither triggers nor blocks loading.
 */
#include "engine/options/device_library.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include <dlfcn.h>

#include <atomic>

namespace cantora::engine {

namespace {

std::atomic<bool> at_start{true};

template <typename Function>
bool resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

const DeviceLibrary* load()
{
    // The major version of the headers goes into the name, so version 59 gives libavdevice.so.59
    // and the function types match the loaded library.
    static const char kName[] = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);
    // Never closed: the formats it registers stay in use.
    void* handle = dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    static DeviceLibrary library{};
    void (*register_all)() = nullptr;
    // The chain stops at the first failure, so dlerror still describes that one.
    if (!handle || !resolve(handle, "avdevice_version", library.version)
        || !resolve(handle, "avdevice_register_all", register_all)
        || !resolve(handle, "avdevice_list_input_sources", library.list_input_sources)
        || !resolve(handle, "avdevice_list_output_sinks", library.list_output_sinks)
        || !resolve(handle, "avdevice_free_list_devices", library.free_list_devices)
        || !resolve(handle, "av_input_audio_device_next", library.input_audio_next)
        || !resolve(handle, "av_input_video_device_next", library.input_video_next)
        || !resolve(handle, "av_output_audio_device_next", library.output_audio_next)
        || !resolve(handle, "av_output_video_device_next", library.output_video_next)) {
        av_log(nullptr, AV_LOG_WARNING, "Devices are not available: %s\n", dlerror());
        return nullptr;
    }
    register_all();
    return &library;
}

}  // namespace

const DeviceLibrary* device_library()
{
    // A failed load is remembered too, so later calls return null without a retry.
    static const DeviceLibrary* library = load();
    return library;
}

void set_devices_at_start(bool wanted) { at_start.store(wanted); }

bool devices_at_start() { return at_start.load(); }

}  // namespace cantora::engine
