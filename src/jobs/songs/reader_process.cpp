#include "jobs/songs/reader_process.h"

#include "engine/ffmpeg_ptr.h"
#include "jobs/base/confined_reader.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/output_check.h"
#include "jobs/tasks/input_probe.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cantora::jobs {

namespace {

using Clock = std::chrono::steady_clock;

std::function<void()>& child_hook()
{
    static std::function<void()> hook;
    return hook;
}

// What the library says of the file, gathered in the child for its answer.
std::vector<std::string> g_library_errors;

void gather_library_errors(void* context, int level, const char* format, std::va_list arguments)
{
    if (level > AV_LOG_ERROR || g_library_errors.size() >= 20)
        return;
    char line[1024];
    int print_prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        g_library_errors.push_back(std::move(text));
}

std::string answer_to(ReaderQuestion question, int fd)
{
    switch (question) {
    case ReaderQuestion::Probe: {
        ProbeResult result = probe_song_descriptor(fd);
        result.library_errors = std::move(g_library_errors);
        return probe_answer(result);
    }
    case ReaderQuestion::Check: return written_streams_answer(read_back_descriptor(fd));
    }
    return {};
}

// Once confined: what the file holds, on the request's pipe.
void answer(ReaderQuestion question, int fd, int reply_fd)
{
    if (child_hook())
        child_hook()();
    g_library_errors.clear();
    av_log_set_callback(gather_library_errors);
    platform::write_all(reply_fd, answer_to(question, fd) + "end=1\n");
}

// The child's whole life: it answers and ends, without the destructors of a
// process it was copied from.
[[noreturn]] void answer_in_child(ReaderQuestion question, int fd, int reply_fd)
{
    confine_process(ConfinedRole::Reader);
    answer(question, fd, reply_fd);
    ::_exit(0);
}

struct Request {
    ReaderQuestion question = ReaderQuestion::Probe;
    std::chrono::seconds deadline{0};
    int fd = -1;
    int reply_fd = -1;
};

void close_request(Request& request)
{
    for (int* fd : {&request.fd, &request.reply_fd})
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
}

// One request; nothing at the socket's end. A malformed one is dropped
// (its descriptors closed, so its asker sees the answer end).
std::optional<Request> receive(int socket_fd, bool& ended)
{
    char payload[16];
    iovec data{payload, sizeof payload};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
    if (count < 0) {
        ended = errno != EINTR && errno != EAGAIN;
        return std::nullopt;
    }
    if (count == 0) {
        ended = true;
        return std::nullopt;
    }
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    Request request;
    if (fds.size() == 2) {
        request.fd = fds[0];
        request.reply_fd = fds[1];
    } else {
        for (const int fd : fds)
            ::close(fd);
    }
    std::uint32_t seconds = 0;
    std::memcpy(&seconds, payload + 4, sizeof seconds);
    request.question = static_cast<ReaderQuestion>(payload[0]);
    request.deadline = std::chrono::seconds(std::min<std::uint32_t>(seconds, 24 * 3600));
    const bool known = request.question == ReaderQuestion::Probe || request.question == ReaderQuestion::Check;
    if (count != 8 || (message.msg_flags & MSG_CTRUNC) || fds.size() != 2 || !known) {
        close_request(request);
        return std::nullopt;
    }
    return request;
}

struct Child {
    pid_t pid;
    Clock::time_point deadline;
};

void reap(std::vector<Child>& children)
{
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0)
            break;
        std::erase_if(children, [pid](const Child& child) { return child.pid == pid; });
    }
    const auto now = Clock::now();
    for (const Child& child : children)
        if (child.deadline <= now)
            ::kill(child.pid, SIGKILL);
}

int poll_timeout(const std::vector<Child>& children)
{
    auto wait = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const Child& child : children)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline - now));
    // Children that end are reaped at the next turn: a short wait while any runs.
    if (!children.empty())
        wait = std::min(wait, std::chrono::milliseconds(50));
    return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

// What every child would otherwise do again for itself: the codecs' tables
// built, the parsers' and demuxers' code bound. Done once here, a child
// shares it with the reader instead of paying for it per file.
void warm_up_libraries()
{
    for (const AVCodecID id : {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP1, AV_CODEC_ID_MP2,
                               AV_CODEC_ID_MP3, AV_CODEC_ID_AC3, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_DVD_SUBTITLE}) {
        if (const AVCodec* codec = avcodec_find_decoder(id)) {
            engine::CodecContextPtr context(avcodec_alloc_context3(codec));
            if (context)
                avcodec_open2(context.get(), codec, nullptr);
        }
        engine::ParserPtr parser(av_parser_init(id));
    }
    // The probe of an empty stream runs every demuxer's probe once.
    std::uint8_t nothing[AVPROBE_PADDING_SIZE + 16] = {};
    AVProbeData probe{"", nothing, 16, nullptr};
    av_probe_input_format(&probe, 1);
}

// A reader of the pool: confined as a template's child from its start, it
// answers one request after another itself, until its socket ends.
int answer_in_place(int socket)
{
    confine_process(ConfinedRole::ReaderTemplate);
    confine_process(ConfinedRole::Reader);
    for (bool ended = false; !ended;) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, -1) <= 0)
            continue;
        std::optional<Request> request = receive(socket, ended);
        if (!request)
            continue;
        answer(request->question, request->fd, request->reply_fd);
        close_request(*request);
    }
    return 0;
}

}  // namespace

void set_reader_child_hook(std::function<void()> hook) { child_hook() = std::move(hook); }

std::optional<int> run_engine_as_reader()
{
    const std::optional<int> socket_fd = platform::descriptor_from_variable(kReaderFdVariable);
    if (!socket_fd)
        return std::nullopt;
    const int socket = *socket_fd;
    // A reader's child whose asker has gone must not end for it.
    std::signal(SIGPIPE, SIG_IGN);
    if (std::getenv(kReaderInPlaceVariable))
        return answer_in_place(socket);
    warm_up_libraries();
    confine_process(ConfinedRole::ReaderTemplate);

    std::vector<Child> children;
    for (bool ended = false; !ended;) {
        reap(children);
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, poll_timeout(children)) <= 0)
            continue;
        std::optional<Request> request = receive(socket, ended);
        if (!request)
            continue;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(socket);
            answer_in_child(request->question, request->fd, request->reply_fd);
        }
        if (pid > 0)
            children.push_back(Child{pid, Clock::now() + request->deadline});
        // The child has its own; without one, the asker sees no answer.
        close_request(*request);
    }
    for (const Child& child : children)
        ::kill(child.pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return 0;
}

}  // namespace cantora::jobs
