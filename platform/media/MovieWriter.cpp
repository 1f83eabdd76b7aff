/*
 * Writes an MPEG-4 movie into an already open file descriptor through FFmpeg. open() sets up the
 * H.264 encoder, an optional AAC encoder and the muxer, then writes the header; writeVideo and
 * writeAudio feed drawn pictures and sound, copyVideoPacket puts already-encoded pictures between
 * encoded runs, and finish() drains the encoders and writes the trailer. A copied packet ends the
 * current H.264 encoder, and the next drawn frame opens a new one, which must produce the same
 * parameter sets as the first so that all runs form one stream. All file I/O goes through
 * positioned reads and writes on the descriptor, and the first POSIX error seen is kept.
 */
#include "platform/media/MovieWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace platform::media {

namespace {

// One view of the movie's file through its descriptor, with a position of its
// own: the muxer writes through one and, to put the index in front, reads
// the file back through another at the same time.
struct DescriptorView {
    // The descriptor is not closed here; closeView only frees the view.
    int descriptor;
    std::int64_t position = 0;
};

constexpr int kViewBufferSize = 1 << 16;

int readView(void* opaque, std::uint8_t* buffer, int size) {
    auto* view = static_cast<DescriptorView*>(opaque);
    for (;;) {
        // pread and pwrite leave the descriptor's shared offset alone, so the writing view and the
        // reading view never move each other.
        const ssize_t got = ::pread(view->descriptor, buffer, std::size_t(size), view->position);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return AVERROR(errno);
        // A zero read is end of file, and AVIO expects AVERROR_EOF for it rather than 0.
        if (got == 0) return AVERROR_EOF;
        view->position += got;
        return int(got);
    }
}

int writeView(void* opaque, std::uint8_t* buffer, int size) {
    auto* view = static_cast<DescriptorView*>(opaque);
    // pwrite may write fewer bytes than asked, so the loop continues until all are out; a zero
    // write becomes EIO, so the loop cannot spin forever.
    for (int done = 0; done < size;) {
        const ssize_t put = ::pwrite(view->descriptor, buffer + done, std::size_t(size - done), view->position);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return AVERROR(errno);
        if (put == 0) return AVERROR(EIO);
        done += int(put);
        view->position += put;
    }
    return size;
}

std::int64_t seekView(void* opaque, std::int64_t offset, int whence) {
    auto* view = static_cast<DescriptorView*>(opaque);
    struct stat status {};
    // AVSEEK_FORCE is only a hint and is masked off; AVSEEK_SIZE asks for the file size without
    // moving the position.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return ::fstat(view->descriptor, &status) == 0 ? std::int64_t(status.st_size) : AVERROR(errno);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += view->position;
        break;
    case SEEK_END:
        if (::fstat(view->descriptor, &status) != 0) return AVERROR(errno);
        offset += status.st_size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // For example, SEEK_END with -10 on a 4-byte file gives -6 and is refused; a position past the
    // end is allowed, and a later write there extends the file.
    if (offset < 0) return AVERROR(EINVAL);
    return view->position = offset;
}

AVIOContext* openView(int descriptor, bool writable) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kViewBufferSize));
    if (!buffer) return nullptr;
    // The view belongs to the context from here on, through opaque, and closeView deletes it.
    auto* view = new DescriptorView{descriptor};
    AVIOContext* context =
        avio_alloc_context(buffer, kViewBufferSize, writable ? 1 : 0, view, readView, writeView, seekView);
    // When allocation fails, FFmpeg owns neither piece, so both are freed here.
    if (!context) {
        delete view;
        av_free(buffer);
    }
    return context;
}

int closeView(AVIOContext* context) {
    if (!context) return 0;
    // Buffered bytes are flushed before the error is read, so a failing last write is still
    // reported.
    if (context->write_flag) avio_flush(context);
    const int error = context->error;
    delete static_cast<DescriptorView*>(context->opaque);
    // The context's current buffer is freed, since AVIO may have replaced the one given at
    // allocation.
    av_freep(&context->buffer);
    avio_context_free(&context);
    return error;
}

// The muxer's second look at its own output (the index moved to the front):
// the same descriptor, for reading.
int openViewForMuxer(AVFormatContext* format, AVIOContext** context, const char*, int flags, AVDictionary**) {
    // Only reads are served: the muxer may reopen its output to read it back, but it may not write
    // a second file.
    if (flags & AVIO_FLAG_WRITE) return AVERROR(EPERM);
    *context = openView(*static_cast<const int*>(format->opaque), false);
    return *context ? 0 : AVERROR(ENOMEM);
}

int closeViewForMuxer(AVFormatContext*, AVIOContext* context) { return closeView(context); }

}  // namespace

MovieWriter::~MovieWriter() { abandon(); }

int MovieWriter::closeOutput() {
    // There is nothing to close before the output is opened or after it has been closed.
    if (!_format || !_format->pb) return 0;
    const int error = closeView(_format->pb);
    // Cleared so that a later abandon() or context free does not close it a second time.
    _format->pb = nullptr;
    return error;
}

// Discards the movie without a trailer and frees everything, whatever step it failed at; the
// descriptor stays open for its owner.
void MovieWriter::abandon() {
    if (_format) {
        closeOutput();
        avformat_free_context(_format);
        _format = nullptr;
    }
    _video.reset();
    _audio.reset();
}

void MovieWriter::noteFileError(int rc) {
    // FFmpeg hands POSIX errors back negated; its own codes are tags far below.
    if (_errorNumber == 0 && rc < 0 && rc > -4096) _errorNumber = -rc;
}

bool MovieWriter::open(int descriptor, const std::string& name, const MovieSettings& settings, std::string& error) {
    limitLibraryLogging();
    int rc = avformat_alloc_output_context2(&_format, nullptr, "mp4", name.c_str());
    if (rc < 0 || !_format) {
        error = "cannot make an MPEG-4 writer: " + errorText(rc);
        return false;
    }
    _settings = settings;
    // The encoder opens before any stream exists, so makeVideoEncoder skips its parameter-set
    // check, and the stream then takes this encoder's parameters as the reference.
    if (!openVideoEncoder(error)) return false;
    _videoStream = avformat_new_stream(_format, nullptr);
    avcodec_parameters_from_context(_videoStream->codecpar, _video.get());
    // The stream counts in frame durations (1/30 at 30 fps).
    _videoStream->time_base = settings.frameDuration;
    _videoStream->avg_frame_rate = _video->framerate;

    if (settings.audio) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) {
            error = "the AAC encoder is not available";
            return false;
        }
        _audio.reset(avcodec_alloc_context3(aac));
        AVCodecContext* a = _audio.get();
        a->sample_fmt = AV_SAMPLE_FMT_FLTP;
        a->sample_rate = settings.sampleRate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&a->ch_layout, &stereo);
        a->bit_rate = 160000;
        a->time_base = {1, settings.sampleRate};
        // MPEG-4 keeps the codec setup in the stream header, not in each packet.
        if (_format->oformat->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        rc = avcodec_open2(a, aac, nullptr);
        if (rc < 0) {
            error = "cannot open the AAC encoder: " + errorText(rc);
            return false;
        }
        _audioStream = avformat_new_stream(_format, nullptr);
        avcodec_parameters_from_context(_audioStream->codecpar, a);
        _audioStream->time_base = a->time_base;
        _audioFrame = makeFrame();
        _audioFrame->format = AV_SAMPLE_FMT_FLTP;
        _audioFrame->sample_rate = settings.sampleRate;
        av_channel_layout_copy(&_audioFrame->ch_layout, &stereo);
        // 1024 samples when the encoder names no fixed frame size.
        _audioFrame->nb_samples = a->frame_size > 0 ? a->frame_size : 1024;
        if (av_frame_get_buffer(_audioFrame.get(), 0) < 0) {
            error = "out of memory";
            return false;
        }
    }

    // Kept in a member so the pointer in opaque stays valid for as long as the muxer may reopen
    // the file.
    _descriptor = descriptor;
    _format->opaque = &_descriptor;
    _format->io_open = openViewForMuxer;
    _format->io_close2 = closeViewForMuxer;
    // Custom I/O: FFmpeg does not close pb itself; closeOutput() does.
    _format->flags |= AVFMT_FLAG_CUSTOM_IO;
    _format->pb = openView(descriptor, true);
    if (!_format->pb) {
        error = "out of memory";
        return false;
    }
    AVDictionary* options = nullptr;
    // The index at the front: players and TVs can start before the file is all there.
    if (settings.faststart) av_dict_set(&options, "movflags", "+faststart", 0);
    // The video track counts in the frame duration's units (1/30 s at 30 fps),
    // so every picture time in the file is exact.
    av_dict_set_int(&options, "video_track_timescale", settings.frameDuration.den, 0);
    // On failure the half-built state stays for abandon(), which the destructor calls.
    rc = avformat_write_header(_format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        noteFileError(rc);
        error = "cannot write the movie header: " + errorText(rc);
        return false;
    }
    _headerWritten = true;
    return true;
}

// Builds the first encoder and every later run encoder alike, with the thread count the caller
// chooses.
CodecContextPtr MovieWriter::makeVideoEncoder(int threads, std::string& error) const {
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) {
        error = "the H.264 encoder libx264 is not available";
        return nullptr;
    }
    CodecContextPtr encoder(avcodec_alloc_context3(h264));
    AVCodecContext* v = encoder.get();
    v->width = _settings.width;
    v->height = _settings.height;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->time_base = _settings.frameDuration;
    v->framerate = av_inv_q(_settings.frameDuration);
    v->sample_aspect_ratio = {1, 1};
    v->thread_count = threads;
    // A closed group of pictures every second: players and TVs seek quickly,
    // and a later export can copy whole seconds of this movie unchanged.
    v->gop_size = std::max(1, int(std::lround(av_q2d(v->framerate))));
    // Together with scenecut=0, key pictures fall only at fixed one-second steps.
    v->keyint_min = v->gop_size;
    v->color_primaries = AVCOL_PRI_BT709;
    v->color_trc = AVCOL_TRC_BT709;
    v->colorspace = AVCOL_SPC_BT709;
    v->color_range = AVCOL_RANGE_MPEG;
    v->chroma_sample_location = AVCHROMA_LOC_LEFT;
    if (_format->oformat->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(v->priv_data, "preset", "veryfast", 0);
    av_opt_set(v->priv_data, "profile", "high", 0);
    av_opt_set(v->priv_data, "crf", "20", 0);
    // Stitchable: the parameter sets do not depend on the pictures, so runs
    // encoded apart share them and can follow each other in one stream.
    av_opt_set(v->priv_data, "x264-params", "scenecut=0:open-gop=0:stitchable=1", 0);
    int rc = avcodec_open2(v, h264, nullptr);
    if (rc < 0) {
        error = "cannot open the H.264 encoder: " + errorText(rc);
        return nullptr;
    }
    // A run encoder must match the stream's parameter sets byte for byte, because the file carries
    // only the first encoder's copy.
    if (_videoStream) {
        const AVCodecParameters* p = _videoStream->codecpar;
        if (p->extradata_size != v->extradata_size ||
            std::memcmp(p->extradata, v->extradata, std::size_t(v->extradata_size)) != 0) {
            error = "the H.264 encoder changed its parameter sets within one movie";
            return nullptr;
        }
    }
    return encoder;
}

bool MovieWriter::openVideoEncoder(std::string& error) {
    _video = makeVideoEncoder(_settings.encoderThreads, error);
    return _video != nullptr;
}

CodecContextPtr MovieWriter::openRunEncoder(int threads, std::string& error) const {
    if (!_videoStream) {
        error = "the movie was not started";
        return nullptr;
    }
    return makeVideoEncoder(threads, error);
}

bool MovieWriter::endEncodedRun(std::string& error) {
    // No run is open, for example between two copied packets in a row.
    if (!_video) return true;
    // A null frame makes the encoder give up its delayed pictures; the next writeVideo opens a
    // fresh encoder.
    avcodec_send_frame(_video.get(), nullptr);
    bool ok = drain(_video.get(), _videoStream, error);
    _video.reset();
    return ok;
}

bool MovieWriter::copyVideoPacket(const AVPacket* packet, std::int64_t ptsFrame, std::int64_t dtsFrame,
                                  std::string& error) {
    // Pictures still held in the encoder must reach the file before the copied one, to keep the
    // decode order.
    if (!endEncodedRun(error)) return false;
    PacketPtr copy(av_packet_clone(packet));
    if (!copy) {
        error = "out of memory";
        return false;
    }
    copy->pts = ptsFrame;
    copy->dts = dtsFrame;
    copy->duration = 1;
    copy->pos = -1;
    copy->stream_index = _videoStream->index;
    // Times come in frame counts; they are rescaled because the muxer may set its own stream time
    // base when it writes the header.
    av_packet_rescale_ts(copy.get(), _settings.frameDuration, _videoStream->time_base);
    int rc = av_interleaved_write_frame(_format, copy.get());
    if (rc < 0) {
        noteFileError(rc);
        error = "writing the movie failed: " + errorText(rc);
        return false;
    }
    // writeVideo takes _videoCount as its next pts, so drawn frames continue numbering after
    // copied ones.
    ++_videoCount;
    return true;
}

bool MovieWriter::drain(AVCodecContext* codec, AVStream* stream, std::string& error) {
    while (true) {
        // One packet is reused; writing hands its contents to the muxer and leaves it empty.
        int rc = avcodec_receive_packet(codec, _packet.get());
        // EAGAIN means the encoder wants more input, and EOF means it is fully drained; both end
        // the loop successfully.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            error = "encoding failed: " + errorText(rc);
            return false;
        }
        av_packet_rescale_ts(_packet.get(), codec->time_base, stream->time_base);
        _packet->stream_index = stream->index;
        rc = av_interleaved_write_frame(_format, _packet.get());
        if (rc < 0) {
            noteFileError(rc);
            error = "writing the movie failed: " + errorText(rc);
            return false;
        }
    }
}

bool MovieWriter::writeVideo(AVFrame* frame, std::string& error) {
    // Opens a new run encoder when a copied packet has ended the last one.
    if (!_video && !openVideoEncoder(error)) return false;
    frame->pts = _videoCount++;
    int rc = avcodec_send_frame(_video.get(), frame);
    if (rc < 0) {
        error = "encoding failed: " + errorText(rc);
        return false;
    }
    return drain(_video.get(), _videoStream, error);
}

bool MovieWriter::encodeAudioFrame(int count, std::string& error) {
    // The encoder may still reference the previous buffer, so the frame gets a writable one before
    // it is overwritten.
    if (av_frame_make_writable(_audioFrame.get()) < 0) {
        error = "out of memory";
        return false;
    }
    // Pending samples are interleaved L,R and are split into the two planes of the planar format.
    auto* left = reinterpret_cast<float*>(_audioFrame->data[0]);
    auto* right = reinterpret_cast<float*>(_audioFrame->data[1]);
    for (int i = 0; i < count; ++i) {
        left[i] = _audioPending[std::size_t(i) * 2];
        right[i] = _audioPending[std::size_t(i) * 2 + 1];
    }
    _audioFrame->nb_samples = count;
    // The pts counts samples, since the time base is 1/sampleRate.
    _audioFrame->pts = _audioCount;
    _audioCount += count;
    // For example, 2500 pending stereo samples with a frame size of 1024 make two frames, and 452
    // remain.
    _audioPending.erase(_audioPending.begin(), _audioPending.begin() + std::ptrdiff_t(count) * 2);
    int rc = avcodec_send_frame(_audio.get(), _audioFrame.get());
    if (rc < 0) {
        error = "encoding the sound failed: " + errorText(rc);
        return false;
    }
    return drain(_audio.get(), _audioStream, error);
}

bool MovieWriter::writeAudio(const float* samples, int count, std::string& error) {
    // Without an audio stream, samples are dropped.
    if (!_audio) return true;
    // count is in stereo samples, each of them two floats.
    _audioPending.insert(_audioPending.end(), samples, samples + std::size_t(count) * 2);
    const int frameSize = _audio->frame_size > 0 ? _audio->frame_size : 1024;
    while (_audioPending.size() >= std::size_t(frameSize) * 2) {
        if (!encodeAudioFrame(frameSize, error)) return false;
    }
    return true;
}

bool MovieWriter::finish(std::string& error) {
    if (!_headerWritten) {
        error = "the movie was not started";
        return false;
    }
    if (_audio) {
        // Whatever is left goes out as one shorter frame before the encoder is flushed.
        if (!_audioPending.empty() && !encodeAudioFrame(int(_audioPending.size() / 2), error)) return false;
        avcodec_send_frame(_audio.get(), nullptr);
        if (!drain(_audio.get(), _audioStream, error)) return false;
    }
    if (!endEncodedRun(error)) return false;
    // The trailer writes the index; with faststart the muxer reads the file back through a second
    // view to move the index to the front.
    int rc = av_write_trailer(_format);
    if (rc < 0) {
        noteFileError(rc);
        error = "cannot finish the movie: " + errorText(rc);
        return false;
    }
    // Closing flushes the last buffered bytes, so a late write error surfaces here.
    rc = closeOutput();
    if (rc < 0) {
        noteFileError(rc);
        error = "cannot finish the movie: " + errorText(rc);
        return false;
    }
    // The context is freed here only on success; after a failure, abandon() frees it.
    avformat_free_context(_format);
    _format = nullptr;
    return true;
}

}  // namespace platform::media
