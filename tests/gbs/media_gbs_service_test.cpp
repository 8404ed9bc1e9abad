// The recording operations of the GB service on live streams of the media kit.
#include "gbs/MediaGbsServiceImpl.h"

#include "TestUtil.h"
#include "mediakit/Common/Device.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Outputs.h"
#include "rpc/controller.h"
#include "toolkit/Util/mini.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

// Calls the record operation of the service directly, without a server, and checks its answers
// against the state of real media sources. The helper call() turns the asynchronous operation into
// a blocking one, and liveStream() feeds sample frames until the stream can be found. The service
// finds a stream by an id made of device, underscore and channel, so each test names its stream to
// fit its request. StoppedOwner and StoppedSource build the case in which the task for a stream is
// queued but never run.
DECLARE_string(recorder_directory);

using namespace mediakit;
namespace fs = std::filesystem;

namespace {

using lumenfold::ky::GbsMediaRecordOpRequest;
using lumenfold::ky::GbsMediaRecordOpResponse;

struct Reply {
    GbsMediaRecordOpResponse response;
    std::string err_msg() const { return response.context().err_msg(); }
    int err_code() const { return response.context().err_code(); }
};

// Calls the service and waits for its completion, wherever it runs.
Reply call(MediaGbsServiceImpl &service, lumenfold::ky::Operation op, const std::string &device,
           const std::string &channel) {
    GbsMediaRecordOpRequest request;
    request.set_op(op);
    request.set_device_id(device);
    request.set_channel_id(channel);
    // Any value would do; it is only compared with the one in the response.
    request.set_stream(7);
    Reply reply;
    rpc::Controller cntl;
    std::promise<void> done;
    // A permanent callback does not delete itself after running, so the unique_ptr owns it. A
    // one-shot callback would be deleted twice here.
    std::unique_ptr<google::protobuf::Closure> closure(
        google::protobuf::NewPermanentCallback(&done, &std::promise<void>::set_value));
    service.GbsMediaRecordOpration(&cntl, &request, &reply.response, closure.get());
    // The completion may come from another thread, and it uses the request, the response and the
    // promise, which are locals of this function. The function must therefore not return before it
    // has run.
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.response.device_id(), device);
    EXPECT_EQ(reply.response.channel_id(), channel);
    EXPECT_EQ(reply.response.stream(), 7);
    return reply;
}

// A live device stream of app "rtp" whose tracks are ready.
DevChannel::Ptr liveStream(const std::string &id) {
    mediakit::installOutputs();
    ProtocolOption option;
    option.add_mute_audio = false;
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "rtp", id, ""}, 0, option);
    auto frames = testutil::readFrames(testutil::h264AacTs());
    dev->addTrack(makeTrack(CodecH264));
    dev->addTrack(makeTrack(CodecAAC, 8000, 1));
    // Says that no further track will follow, so it comes after both tracks and before the frames.
    dev->addTrackCompleted();
    for (auto &f : frames) {
        dev->inputFrame(f);
    }
    // The stream may be registered a little after the last frame, so the lookup is repeated until
    // it succeeds.
    EXPECT_TRUE(testutil::waitFor([&] { return bool(MediaSource::find(kDefaultVhost, "rtp", id)); }));
    return dev;
}

// A stream whose owner poller never runs a task again.
class StoppedOwner : public MediaSourceEvent {
public:
    // The poller is shut down at once, so tasks handed to it stay in its queue.
    StoppedOwner() : poller(toolkit::EventPoller::create("stopped")) { poller->shutdown(); }
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &) override { return poller; }
    toolkit::EventPoller::Ptr poller;
};

class StoppedSource : public MediaSource {
public:
    // The id is what device "dev" and channel "stopped" give when joined with an underscore.
    StoppedSource() : MediaSource("rtmp", MediaTuple{kDefaultVhost, "rtp", "dev_stopped", ""}) {}
    ~StoppedSource() override { unregist(); }
    int readerCount() override { return 0; }
};

}  // namespace

TEST(MediaGbsService, RecordOperations) {
    FLAGS_recorder_directory = testutil::tempPath("gbs_record");
    MediaGbsServiceImpl service;
    using namespace lumenfold::ky;

    // without the live stream
    auto r = call(service, OP_START, "devA", "chA");
    // A start needs the live stream, while a status query for the same missing stream succeeds
    // with both flags false.
    EXPECT_EQ(r.err_code(), 9);
    EXPECT_EQ(r.err_msg(), "不存在");
    r = call(service, OP_STATUS, "devA", "chA");
    EXPECT_EQ(r.err_code(), 0);
    EXPECT_EQ(r.err_msg(), "成功");
    EXPECT_FALSE(r.response.is_playing());
    EXPECT_FALSE(r.response.is_recording());
    r = call(service, OP_QUERY, "devA", "chA");
    EXPECT_EQ(r.err_code(), 3);
    EXPECT_EQ(r.err_msg(), "不支持的操作类型!");

    auto dev = liveStream("devA_chA");
    // The recording field is the state expected after the step. Start and stop each come twice in
    // a row, because repeating one must succeed and change nothing.
    struct Step {
        Operation op;
        int code;
        bool recording;
    } steps[] = {
        {OP_START, 0, true}, {OP_START, 0, true}, {OP_STATUS, 0, true},
        {OP_STOP, 0, false}, {OP_STOP, 0, false}, {OP_STATUS, 0, false},
    };
    for (auto &s : steps) {
        r = call(service, s.op, "devA", "chA");
        EXPECT_EQ(r.err_code(), s.code) << s.op;
        if (s.op == OP_STATUS) {
            EXPECT_TRUE(r.response.is_playing());
            EXPECT_EQ(r.response.is_recording(), s.recording);
        }
        // Asks the media source itself, so a wrong answer of the service cannot hide a wrong
        // state.
        auto src = MediaSource::find(kDefaultVhost, "rtp", "devA_chA");
        ASSERT_TRUE(src);
        EXPECT_EQ(src->isRecording(Recorder::type_ky), s.recording) << s.op;
        if (s.op == OP_START) {
            // the recorder writes below recorder_directory, in the stream id's directory
            for (auto &f : testutil::readFrames(testutil::h264AacTs())) {
                // liveStream has already fed these frames with their own times. The shift of 5000
                // ms moves the copies later, so a dts of 40 becomes 5040.
                dev->inputFrame(std::make_shared<FrameStamp>(f, f->dts() + 5000, f->pts() + 5000));
            }
            EXPECT_TRUE(testutil::waitFor([] { return fs::is_directory(FLAGS_recorder_directory + "/devA_chA"); }));
        }
    }
}

// A stream id that cannot name a directory gets no recorder: the start says so.
TEST(MediaGbsService, StartRefusedForAnUnsafeStreamId) {
    FLAGS_recorder_directory = testutil::tempPath("gbs_record_unsafe");
    MediaGbsServiceImpl service;
    // The id is "dev.." + "_" + "ch", so it contains two dots in a row.
    auto dev = liveStream("dev.._ch");
    auto r = call(service, lumenfold::ky::OP_START, "dev..", "ch");
    EXPECT_EQ(r.err_code(), 2);
    EXPECT_EQ(r.err_msg(), "操作失败");
    // The refusal must come before anything is written: not even the base directory may appear.
    EXPECT_FALSE(fs::exists(FLAGS_recorder_directory));
}

// A record task that never runs (its poller has stopped) still answers, with status 2.
TEST(MediaGbsService, TaskThatNeverRunsAnswers) {
    MediaGbsServiceImpl service;
    auto owner = std::make_shared<StoppedOwner>();
    auto src = std::make_shared<StoppedSource>();
    src->setListener(owner);
    src->regist();
    for (auto op : {lumenfold::ky::OP_START, lumenfold::ky::OP_STOP, lumenfold::ky::OP_STATUS}) {
        GbsMediaRecordOpRequest request;
        request.set_op(op);
        request.set_device_id("dev");
        request.set_channel_id("stopped");
        GbsMediaRecordOpResponse response;
        rpc::Controller cntl;
        std::promise<void> done;
        std::unique_ptr<google::protobuf::Closure> closure(
            google::protobuf::NewPermanentCallback(&done, &std::promise<void>::set_value));
        service.GbsMediaRecordOpration(&cntl, &request, &response, closure.get());
        auto replied = done.get_future();
        // Still no answer after 200 ms shows that the task was queued and not refused at once. The
        // future is kept in a variable because a promise hands it out only once.
        EXPECT_EQ(replied.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // the queued task goes with its poller
        owner->poller.reset();
        // Each round uses up its poller, so the next operation gets a new one that is stopped as
        // well.
        owner->poller = toolkit::EventPoller::create("stopped");
        owner->poller->shutdown();
        ASSERT_EQ(replied.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(response.context().err_code(), 2) << op;
        EXPECT_EQ(response.context().err_msg(), "操作失败");
    }
}
