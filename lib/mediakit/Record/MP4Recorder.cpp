/*
 * Records a stream's frames into a series of MP4 files, keeping libavformat and disk work off the
 * thread that delivers the frames. inputFrame decides where files begin and end and which frames
 * are dropped, then posts open, write and finish tasks to a Writer. Each Writer stays on one of a
 * few shared threads, so its tasks run in the order they were posted. It reports back through two
 * atomics, the number of queued frames and a flag for a failed file. A file grows under a
 * dot-prefixed name and is renamed and announced once its trailer is written.
 */
#include "mediakit/Record/MP4Recorder.h"

#include "mediakit/Common/RecordInfo.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/config.h"
#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using namespace toolkit;

namespace mediakit {

namespace {

// Counts over all recorders of the process, so it is atomic: recorders may live on different
// pollers.
std::atomic<uint64_t> g_dropped{0};

// The threads that write record files, each running the tasks posted to it in order. Not the work
// pool: snapshots block that one for seconds.
class WriterThreads {
public:
    static WriterThreads &Instance() {
        static WriterThreads instance;
        return instance;
    }

    // A thread for one recorder's tasks, taken in turn.
    size_t pick() { return _next++ % _workers.size(); }

    // The queue has no limit of its own; inputFrame bounds the frames through Writer::queued. The
    // notify comes after the unlock, so the woken worker does not run straight into a held mutex.
    void post(size_t index, std::function<void()> task) {
        auto &w = *_workers[index];
        {
            std::lock_guard<std::mutex> lck(w.mtx);
            w.tasks.push_back(std::move(task));
        }
        w.cv.notify_one();
    }

    // Returns once every task posted before the call has run.
    void drain() {
        // Puts one counting task at the end of each queue; as queues run in order, the count
        // reaches 0 only when all earlier tasks are done. Tasks posted meanwhile are not waited
        // for. Calling this from a writer thread would deadlock, because that thread's counting
        // task could not start.
        std::mutex mtx;
        std::condition_variable cv;
        size_t left = _workers.size();
        for (size_t i = 0; i < _workers.size(); ++i) {
            post(i, [&] {
                std::lock_guard<std::mutex> lck(mtx);
                if (--left == 0) {
                    // Notified with the mutex held: the waiter cannot return and destroy the
                    // condition variable, a local of drain, while it is still being used here.
                    cv.notify_one();
                }
            });
        }
        std::unique_lock<std::mutex> lck(mtx);
        cv.wait(lck, [&] { return left == 0; });
    }

    // Finishes what is queued, then joins.
    ~WriterThreads() {
        // All workers are told to stop before any is joined, so they empty their queues side by
        // side. The flag is set under the mutex, else a worker that just found nothing to do could
        // miss the wakeup and sleep forever.
        for (auto &w : _workers) {
            {
                std::lock_guard<std::mutex> lck(w->mtx);
                w->stop = true;
            }
            w->cv.notify_one();
        }
        for (auto &w : _workers) {
            w->thread.join();
        }
    }

private:
    struct Worker {
        std::mutex mtx;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
        std::thread thread;
    };

    WriterThreads() {
        // made first, so that it outlives the threads that announce files through it
        NoticeCenter::Instance();
        // A quarter of the hardware threads, but at least two: 16 gives 4, while 4 gives 1 and is
        // raised to 2. An unknown count, reported as 0, also ends as 2.
        size_t count = std::max(2u, std::thread::hardware_concurrency() / 4);
        for (size_t i = 0; i < count; ++i) {
            auto w = std::make_unique<Worker>();
            // The thread gets the Worker's heap address, which stays valid when the unique_ptr
            // moves into the vector and when the vector grows.
            w->thread = std::thread([raw = w.get(), i]() { run(*raw, "record writer " + std::to_string(i)); });
            _workers.push_back(std::move(w));
        }
    }

    static void run(Worker &w, const std::string &name) {
        setThreadName(name);
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lck(w.mtx);
                w.cv.wait(lck, [&w] { return w.stop || !w.tasks.empty(); });
                // Tests the queue and not the stop flag, so a stopping worker still runs
                // everything queued before it leaves.
                if (w.tasks.empty()) {
                    return;
                }
                task = std::move(w.tasks.front());
                w.tasks.pop_front();
            }
            // The task runs with the mutex released, so posting never waits for disk work. An
            // exception leaving the thread function would end the process, so a failed task is
            // logged and the next one runs.
            try {
                task();
            } catch (const std::exception &ex) {
                WarnL << "record writer task failed: " << ex.what();
            }
        }
    }

    std::vector<std::unique_ptr<Worker>> _workers;
    std::atomic<size_t> _next{0};
};

// Used by the constructor when the caller's max_second is 0.
uint64_t defaultMaxSecond() {
    static CachedSetting<uint64_t> value("protocol.mp4_max_second");
    return value.get();
}

// What the writer needs of a track, copied on the owner poller.
struct TrackInfo {
    TrackType type = TrackInvalid;
    CodecId codec = CodecInvalid;
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
    std::string extradata;
};

// Serves two callers: addTrack uses an empty result to refuse a track, and openFile calls it again
// for every file, so that each header gets the parameter sets and dimensions the track has at that
// moment.
std::optional<TrackInfo> trackInfo(const Track::Ptr &track) {
    TrackInfo info;
    info.type = track->getTrackType();
    info.codec = track->getCodecId();
    static const char kStartCode[] = {0, 0, 0, 1};
    auto annexb = [](std::initializer_list<const std::string *> params) {
        std::string out;
        for (auto *p : params) {
            // A missing parameter set is left out whole, so no bare start code is written. An SPS
            // of 20 bytes and a PPS of 4 give 4 + 20 + 4 + 4 = 32 bytes; with both missing the
            // extradata stays empty.
            if (!p->empty()) {
                out.append(kStartCode, 4).append(*p);
            }
        }
        return out;
    };
    switch (info.codec) {
        case CodecH264: {
            auto h264 = std::dynamic_pointer_cast<H264Track>(track);
            if (!h264) {
                return std::nullopt;
            }
            // Start codes in the extradata tell the MP4 muxer that the packets use them too, and
            // it turns both into the length-prefixed form that MP4 stores.
            info.extradata = annexb({&h264->getSps(), &h264->getPps()});
            break;
        }
        case CodecH265: {
            auto h265 = std::dynamic_pointer_cast<H265Track>(track);
            if (!h265) {
                return std::nullopt;
            }
            info.extradata = annexb({&h265->getVps(), &h265->getSps(), &h265->getPps()});
            break;
        }
        case CodecAAC: {
            auto aac = std::dynamic_pointer_cast<AACTrack>(track);
            if (!aac) {
                return std::nullopt;
            }
            // The decoder configuration has to be in the header, because write strips the ADTS
            // header from each frame.
            info.extradata = aac->getConfig();
            break;
        }
        case CodecG711A:
        case CodecG711U:
            break;
        default:
            return std::nullopt;
    }
    if (auto video = std::dynamic_pointer_cast<VideoTrack>(track)) {
        info.width = video->getVideoWidth();
        info.height = video->getVideoHeight();
    } else if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
        info.sample_rate = audio->getAudioSampleRate();
        info.channels = audio->getAudioChannel();
    }
    return info;
}

AVCodecID avCodec(CodecId codec) {
    switch (codec) {
        case CodecH264:
            return AV_CODEC_ID_H264;
        case CodecH265:
            return AV_CODEC_ID_HEVC;
        case CodecAAC:
            return AV_CODEC_ID_AAC;
        case CodecG711A:
            return AV_CODEC_ID_PCM_ALAW;
        case CodecG711U:
            return AV_CODEC_ID_PCM_MULAW;
        default:
            return AV_CODEC_ID_NONE;
    }
}

std::string avError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    return text;
}

}  // namespace

// One recorder's files, written on its writer thread. The recorder posts, in order: open, frames,
// close; the writer outlives the recorder until its last task ran.
class MP4Recorder::Writer : public std::enable_shared_from_this<Writer> {
public:
    Writer(RecordInfo base) : _thread(WriterThreads::Instance().pick()), _base(std::move(base)) {}
    ~Writer() { finish(); }

    // Frames queued and not yet written.
    std::atomic<size_t> queued{0};
    // A write error ended the file being written.
    std::atomic<bool> ended{false};

    // The task holds a shared pointer to the writer, which keeps it alive while anything is
    // queued. The writer must therefore be owned by a shared_ptr, and post cannot be used from its
    // constructor or destructor.
    void post(std::function<void(Writer &)> task) {
        WriterThreads::Instance().post(_thread, [self = shared_from_this(), task = std::move(task)]() { task(*self); });
    }

    void open(const std::vector<TrackInfo> &tracks, time_t start_time) {
        // Does nothing after a normal close; it keeps a file still open from having its context
        // overwritten below.
        finish();
        const std::string date = getTimeStr("%Y-%m-%d", start_time);
        const std::string folder = _base.folder + date + "/";
        std::string name = getTimeStr("%H-%M-%S", start_time);
        // a file begun in the same second as another gets a suffix
        std::string file = name + ".mp4";
        // Both names are tested, since a file still being written exists only under its dotted
        // one. If 12-30-05.mp4 is taken, 12-30-05_1.mp4 is tried, then 12-30-05_2.mp4.
        for (int n = 1; File::fileExist(folder + file) || File::fileExist(folder + "." + file); ++n) {
            file = name + "_" + std::to_string(n) + ".mp4";
        }
        _info = _base;
        _info.start_time = start_time;
        _info.file_name = file;
        _info.file_path = folder + file;
        _info.url = _record_app + "/" + _info.app + "/" + _info.stream + "/" + date + "/" + file;
        _hidden = folder + "." + file;
        if (!File::create_path(folder)) {
            WarnL << "cannot create record folder " << folder;
            return;
        }
        bool g711 = false;
        for (auto &t : tracks) {
            g711 = g711 || t.codec == CodecG711A || t.codec == CodecG711U;
        }
        // "mp4" refuses G.711; "mov" stores it (the name stays .mp4)
        if (avformat_alloc_output_context2(&_ctx, nullptr, g711 ? "mov" : "mp4", _hidden.c_str()) < 0 || !_ctx) {
            WarnL << "cannot make an MP4 muxer for " << _hidden;
            _ctx = nullptr;
            return;
        }
        for (auto &t : tracks) {
            AVStream *st = avformat_new_stream(_ctx, nullptr);
            if (!st) {
                continue;
            }
            // Only a wish: avformat_write_header may choose another time base, which is why write
            // rescales every packet.
            st->time_base = AVRational{1, 1000};
            auto *par = st->codecpar;
            par->codec_type = t.type == TrackVideo ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
            par->codec_id = avCodec(t.codec);
            if (!t.extradata.empty()) {
                // avformat_free_context frees this buffer, so it must come from FFmpeg's
                // allocator. The zeroed padding is required because FFmpeg's bit readers may read
                // past the end.
                par->extradata = static_cast<uint8_t *>(av_mallocz(t.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
                memcpy(par->extradata, t.extradata.data(), t.extradata.size());
                par->extradata_size = int(t.extradata.size());
            }
            if (t.type == TrackVideo) {
                par->width = t.width;
                par->height = t.height;
            } else {
                par->sample_rate = t.sample_rate;
                par->frame_size = t.codec == CodecAAC ? 1024 : 0;
                // A track that does not know its channel count is written as mono.
                av_channel_layout_default(&par->ch_layout, t.channels > 0 ? t.channels : 1);
                if (t.codec == CodecG711A || t.codec == CodecG711U) {
                    // G.711 takes one byte per sample and channel, so a stereo block is 2 bytes.
                    par->bits_per_coded_sample = 8;
                    par->block_align = par->ch_layout.nb_channels;
                }
            }
            // Keyed by track type, which gives room for one video and one audio stream; addTrack
            // refuses a second track of a type.
            _streams[t.type] = Stream{st->index, 0, false};
        }
        int ret = avio_open(&_ctx->pb, _hidden.c_str(), AVIO_FLAG_WRITE);
        if (ret >= 0) {
            ret = avformat_write_header(_ctx, nullptr);
        }
        if (ret < 0) {
            WarnL << "cannot begin MP4 file " << _hidden << ": " << avError(ret);
            abandon();
            return;
        }
        // Makes the first frame written to this file set its zero point.
        _started = false;
        InfoL << "start record mp4: " << _info.file_path;
    }

    void write(const Frame::Ptr &frame) {
        // Comes before every return, so that each frame counted by inputFrame is counted off
        // again. A missed one would shrink the queue's room for good.
        --queued;
        if (!_ctx) {
            return;
        }
        auto it = _streams.find(frame->getTrackType());
        if (it == _streams.end()) {
            return;
        }
        if (!_started) {
            // Stamps in the file count from its first frame. With a base of 90000, a frame at
            // 90040 is stored at 40, and audio at 89980 is dropped below; without that test the
            // unsigned difference would wrap.
            _base_dts = frame->dts();
            _started = true;
        }
        if (frame->dts() < _base_dts) {
            return;  // audio from before the first picture
        }
        auto &stream = it->second;
        int64_t dts = int64_t(frame->dts() - _base_dts);
        int64_t pts = int64_t(frame->pts() >= _base_dts ? frame->pts() - _base_dts : 0);
        // a muxer needs rising stamps per stream
        if (stream.written && dts <= stream.last_dts) {
            // With 40 written last, a frame at 38 is stored at 41. A pts of 38 is then raised to
            // 41 as well, since a packet may not be shown before it is decoded.
            dts = stream.last_dts + 1;
        }
        pts = std::max(pts, dts);
        stream.last_dts = dts;
        stream.written = true;
        size_t skip = frame->getTrackType() == TrackAudio ? frame->prefixSize() : 0;  // ADTS header
        if (frame->size() <= skip) {
            return;
        }
        AVPacket *pkt = av_packet_alloc();
        if (av_new_packet(pkt, int(frame->size() - skip)) < 0) {
            av_packet_free(&pkt);
            return;
        }
        memcpy(pkt->data, frame->data() + skip, frame->size() - skip);
        pkt->stream_index = stream.index;
        pkt->dts = dts;
        pkt->pts = pts;
        // Each audio frame is marked as a point where playback can start; a video frame only when
        // it is a key frame.
        if (frame->keyFrame() || frame->getTrackType() == TrackAudio) {
            pkt->flags |= AV_PKT_FLAG_KEY;
        }
        // From milliseconds to the time base the muxer settled on: in a stream with a base of
        // 1/8000, 20 ms becomes 160.
        av_packet_rescale_ts(pkt, AVRational{1, 1000}, _ctx->streams[stream.index]->time_base);
        const bool group_starts = frame->getTrackType() == TrackVideo && frame->keyFrame();
        // The muxer may hold packets back to order them across streams. It takes over the packet's
        // data, even on failure, so the free below releases just the emptied packet.
        int ret = av_interleaved_write_frame(_ctx, pkt);
        av_packet_free(&pkt);
        if (ret >= 0 && group_starts) {
            // what a group of pictures left in the buffer goes to disk, where an error shows
            avio_flush(_ctx->pb);
        }
        // Output is buffered, so a full disk may not show in the result of the packet write; the
        // I/O context remembers the error and it is picked up here.
        if (ret >= 0 && _ctx->pb->error < 0) {
            ret = _ctx->pb->error;
        }
        if (ret < 0) {
            WarnL << "MP4 file " << _hidden << " ended by a write error: " << avError(ret);
            abandon();
            return;
        }
        _end_ms = std::max<uint64_t>(_end_ms, uint64_t(dts));
    }

    // Completes the open file, names it and announces it.
    void finish() {
        // Makes finish safe to repeat: the close task, the next open and the destructor can each
        // call it, and only the first finds a file.
        if (!_ctx) {
            return;
        }
        // The trailer holds the index without which players cannot read the file. It must be
        // written before the output is closed and the context freed.
        int ret = av_write_trailer(_ctx);
        avio_closep(&_ctx->pb);
        avformat_free_context(_ctx);
        _ctx = nullptr;
        _streams.clear();
        // A file that received no frame is deleted and not announced.
        if (ret < 0 || !_started) {
            if (ret < 0) {
                WarnL << "MP4 file " << _hidden << " not finished: " << avError(ret);
            }
            unlink(_hidden.c_str());
            return;
        }
        // Both names are in one folder, so the rename is a single step and the final name never
        // shows a half-written file.
        if (rename(_hidden.c_str(), _info.file_path.c_str()) != 0) {
            WarnL << "cannot rename " << _hidden << " to " << _info.file_path << ": " << strerror(errno);
            unlink(_hidden.c_str());
            return;
        }
        _info.file_size = File::fileSize(_info.file_path);
        _info.time_len = float(_end_ms) / 1000.0f;
        InfoL << "stop record mp4: " << _info.file_path << ", " << _info.time_len << " s";
        // Sent after the rename and the size lookup, so a listener finds the file under the path
        // it is given.
        NoticeCenter::Instance().emitEvent(kBroadcastRecordMP4, std::as_const(_info));
    }

    void setRecordApp(std::string app) { _record_app = std::move(app); }

private:
    struct Stream {
        int index;
        int64_t last_dts;
        bool written;
    };

    // Drops the file being written.
    void abandon() {
        // Tells inputFrame to open a new file at the next frame that can start one. Until then the
        // missing context makes write discard what still arrives. No trailer is written and no
        // event sent.
        ended = true;
        if (_ctx) {
            avio_closep(&_ctx->pb);
            avformat_free_context(_ctx);
            _ctx = nullptr;
        }
        _streams.clear();
        unlink(_hidden.c_str());
    }

    size_t _thread;
    RecordInfo _base;
    RecordInfo _info;
    std::string _record_app;
    std::string _hidden;
    AVFormatContext *_ctx = nullptr;
    std::map<TrackType, Stream> _streams;
    bool _started = false;
    uint64_t _base_dts = 0;
    uint64_t _end_ms = 0;
};

MP4Recorder::Ptr MP4Recorder::create(const MediaTuple &tuple, const ProtocolOption &option) {
    // Both names become directories in the file's path, so both are checked here.
    if (!isSafeName(tuple.stream) || !isSafeName(tuple.app)) {
        WarnL << "stream id not recorded as MP4: " << tuple.shortUrl();
        return nullptr;
    }
    auto dir = Recorder::getRecordPath(Recorder::type_mp4, tuple, option.mp4_save_path);
    return std::make_shared<MP4Recorder>(dir, tuple.vhost, tuple.app, tuple.stream, option.mp4_max_second);
}

MP4Recorder::MP4Recorder(const std::string &dir, const std::string &vhost, const std::string &app,
                         const std::string &stream, size_t max_second, size_t max_queued)
    : _dir(dir), _max_queued(max_queued) {
    _tuple.vhost = vhost;
    _tuple.app = app;
    _tuple.stream = stream;
    // The writer appends the date straight to this folder, so it needs its closing slash.
    if (!_dir.empty() && _dir.back() != '/') {
        _dir += '/';
    }
    // 0 selects the configured default. Seconds become milliseconds, 3600 giving 3600000; a count
    // too large to multiply is held at the maximum instead of wrapping to a short limit.
    const uint64_t seconds = max_second ? uint64_t(max_second) : defaultMaxSecond();
    // the largest count means one file
    _max_ms = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
    RecordInfo base;
    static_cast<MediaTuple &>(base) = _tuple;
    base.folder = _dir;
    _writer = std::make_shared<Writer>(std::move(base));
    static CachedSetting<std::string> record_app("record.appName");
    // Set before the first task is posted, so the writer thread can read the string without a
    // lock.
    _writer->setRecordApp(record_app.get());
}

// Posts the close and does not wait for it; the queued task keeps the writer alive until the file
// is named. finishDropped is the call that waits.
MP4Recorder::~MP4Recorder() { closeFile(); }

uint64_t MP4Recorder::droppedFrames() { return g_dropped; }

void MP4Recorder::finishDropped() { WriterThreads::Instance().drain(); }

bool MP4Recorder::addTrack(const Track::Ptr &track) {
    if (!trackInfo(track)) {
        WarnL << "MP4 file of " << _tuple.shortUrl() << " leaves out the track " << track->getCodecName();
        return false;
    }
    // The first track of a type wins, because frames are matched to tracks by type alone.
    for (auto &t : _tracks) {
        if (t->getTrackType() == track->getTrackType()) {
            return false;
        }
    }
    _tracks.push_back(track);
    _has_video = _has_video || track->getTrackType() == TrackVideo;
    return true;
}

void MP4Recorder::resetTracks() {
    // The header of an open file describes the old tracks, so new ones need a new file.
    closeFile();
    _tracks.clear();
    _has_video = false;
}

bool MP4Recorder::inputFrame(const Frame::Ptr &frame) {
    bool known = false;
    for (auto &t : _tracks) {
        known = known || t->getTrackType() == frame->getTrackType();
    }
    // Parameter sets reach the file through the extradata in its header, so frames carrying only
    // those are not queued.
    if (!known || frame->configFrame()) {
        return false;
    }
    // a file begins, and is cut, at a video key frame (any frame of a stream without video)
    bool starts = _has_video ? frame->getTrackType() == TrackVideo && frame->keyFrame() : true;
    // The first dts test guards the unsigned subtraction: a clock that jumped back does not cut
    // the file. With a limit of 60000 and a start at 1000, a key frame at 59000 stays and one at
    // 61000 starts a new file, so a file can run over by up to one group of pictures.
    if (_file_open && starts && frame->dts() >= _file_start_dts && frame->dts() - _file_start_dts >= _max_ms) {
        closeFile();
    }
    if (_file_open && starts && _writer->ended) {
        // a write error ended the file: the next one begins here
        _writer->ended = false;
        _file_open = false;
    }
    if (_writer->queued >= _max_queued) {
        _dropping = true;
    }
    if (_dropping) {
        // Once a frame is lost, later ones may depend on it, so dropping goes on until a frame
        // that can start a file arrives and the queue has room. The file stays open meanwhile and
        // has a gap.
        if (!starts || _writer->queued >= _max_queued) {
            ++g_dropped;
            return false;
        }
        _dropping = false;
    }
    if (!_file_open) {
        if (!starts) {
            return false;
        }
        openFile(frame);
    }
    // Counted before posting: the writer could otherwise run the task first and take the unsigned
    // count below 0, which would look like a full queue.
    ++_writer->queued;
    // The task runs after this call has returned, so it holds a frame that can outlive the
    // caller's buffer.
    _writer->post([frame = Frame::getCacheAbleFrame(frame)](Writer &w) { w.write(frame); });
    return true;
}

void MP4Recorder::openFile(const Frame::Ptr &first) {
    std::vector<TrackInfo> tracks;
    for (auto &t : _tracks) {
        if (auto info = trackInfo(t)) {
            tracks.push_back(std::move(*info));
        }
    }
    _file_open = true;
    _file_start_dts = first->dts();
    // The tracks are copied and the time is taken here, so the file is named after the arrival of
    // its first frame even when the writer is behind.
    _writer->post([tracks, now = time(nullptr)](Writer &w) { w.open(tracks, now); });
}

void MP4Recorder::closeFile() {
    if (!_file_open) {
        return;
    }
    _file_open = false;
    // Queued behind the file's frames, so they are all written before the trailer.
    _writer->post([](Writer &w) { w.finish(); });
}

}  // namespace mediakit
