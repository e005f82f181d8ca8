// Owning holders for the media libraries' objects.
//
// Every library object the engine creates lives in one of these, so error
// paths release by returning and a run leaves nothing behind.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace cantora::engine {

struct InputContextDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputContextDeleter {
    // Closes the byte output first when the muxer writes a file of its own.
    void operator()(AVFormatContext* c) const
    {
        if (c->oformat && !(c->oformat->flags & AVFMT_NOFILE))
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct BsfDeleter {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct IoContextDeleter {
    void operator()(AVIOContext* io) const { avio_closep(&io); }
};
struct AvFreeDeleter {
    void operator()(void* p) const { av_free(p); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using AvStringPtr = std::unique_ptr<char, AvFreeDeleter>;

// The holder's frame, allocated on first use (null when out of memory), so a
// frame reused for every step costs one allocation per run.
inline AVFrame* allocated_frame(FramePtr& holder)
{
    if (!holder)
        holder.reset(av_frame_alloc());
    return holder.get();
}

// An AVDictionary* with value semantics: copying copies the entries.
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary() { av_dict_free(&dict_); }
    Dictionary(const Dictionary& other) { av_dict_copy(&dict_, other.dict_, 0); }
    Dictionary& operator=(const Dictionary& other)
    {
        if (this != &other) {
            av_dict_free(&dict_);
            av_dict_copy(&dict_, other.dict_, 0);
        }
        return *this;
    }
    Dictionary(Dictionary&& other) noexcept : dict_(other.dict_) { other.dict_ = nullptr; }
    Dictionary& operator=(Dictionary&& other) noexcept
    {
        if (this != &other) {
            av_dict_free(&dict_);
            dict_ = other.dict_;
            other.dict_ = nullptr;
        }
        return *this;
    }

    AVDictionary* get() const { return dict_; }
    AVDictionary** out() { return &dict_; }  // for library calls that fill or consume it
    int count() const { return av_dict_count(dict_); }
    bool empty() const { return count() == 0; }
    const char* value(const char* key) const
    {
        const AVDictionaryEntry* e = av_dict_get(dict_, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
    int set(const char* key, const char* value, int flags = 0) { return av_dict_set(&dict_, key, value, flags); }
    void clear() { av_dict_free(&dict_); }

private:
    AVDictionary* dict_ = nullptr;
};

}  // namespace cantora::engine
