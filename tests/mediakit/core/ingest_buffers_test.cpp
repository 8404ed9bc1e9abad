// Frame buffers that go back to their pool, and TS packets written straight from the frame.
#include "mediakit/Extension/Track.h"
#include "mediakit/Ts/TsMuxer.h"
#include "mediakit/Util/BufferPool.h"

#include <gtest/gtest.h>

#include <thread>

using namespace mediakit;

TEST(PooledFrame, BufferGoesBackAndIsReused) {
    auto pool = std::make_shared<BufferPool>(2);
    // Later compared as an address and not read through, since the string has gone back to the
    // pool by then.
    const char *first_bytes;
    {
        auto f = FrameImp::create(pool);
        f->_buffer.assign(50000, 'x');
        first_bytes = f->_buffer.data();
    }
    auto g = FrameImp::create(pool);
    // A reused buffer comes back cleared but with its storage: 50000 bytes is far beyond any
    // inline string, so an equal address means no new allocation.
    EXPECT_TRUE(g->_buffer.empty());
    EXPECT_GE(g->_buffer.capacity(), 50000u);
    EXPECT_EQ(g->_buffer.data(), first_bytes);

    // released on another thread, and after the pool is gone
    std::thread([h = std::move(g)]() mutable { h.reset(); }).join();
    // The join above guarantees that the other thread has finished giving the buffer back before
    // it is taken here.
    EXPECT_GE(pool->take().capacity(), 50000u);
    auto orphan = FrameImp::create(pool);
    orphan->_buffer.assign(100, 'y');
    // Drops the test's last reference while a frame is still out; releasing that frame afterwards
    // has to work without the pool.
    pool.reset();
    orphan.reset();
}

TEST(PooledFrame, KeepsAtMostItsLimit) {
    auto pool = std::make_shared<BufferPool>(2);
    for (int i = 0; i < 3; ++i) {
        pool->give(std::string(1000, 'z'));
    }
    EXPECT_GE(pool->take().capacity(), 1000u);
    EXPECT_GE(pool->take().capacity(), 1000u);
    // Three strings were given to a pool of two, so the third take gets a fresh string with small
    // capacity.
    EXPECT_LT(pool->take().capacity(), 1000u);
}

namespace {

// The PES payload of one PID, read back from whole TS packets (continuity counters checked).
std::string pesPayload(const std::string &ts, int want_pid) {
    std::string pes;
    // -1 means no packet of this PID seen yet, so the first counter may have any value.
    int last_cc = -1;
    for (size_t pos = 0; pos < ts.size(); pos += 188) {
        auto p = reinterpret_cast<const uint8_t *>(ts.data() + pos);
        EXPECT_EQ(p[0], 0x47);
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        if (pid != want_pid) {
            continue;
        }
        int cc = p[3] & 0x0f;
        if (last_cc >= 0) {
            // The counter has four bits: 15 is followed by (15 + 1) & 0x0f = 0.
            EXPECT_EQ(cc, (last_cc + 1) & 0x0f);
        }
        last_cc = cc;
        size_t at = 4;
        if (p[3] & 0x20) {
            // The adaptation field's length byte does not count itself: a length of 7 moves the
            // payload from byte 4 to byte 12 and leaves 176 bytes.
            at += 1 + p[4];
        }
        EXPECT_LE(at, 188u);
        pes.append(ts, pos + at, 188 - at);
    }
    if (pes.size() < 9 || pes.compare(0, 3, std::string("\0\0\1", 3)) != 0) {
        ADD_FAILURE() << "no PES start";
        return "";
    }
    // Nine fixed header bytes end with the length of the optional part; with 10 bytes of stamps
    // the payload starts at 19.
    return pes.substr(9 + uint8_t(pes[8]));
}

} // namespace

TEST(TsPackets, FramesOfEverySizeComeBackWhole) {
    // sizes around one and two packets, with and without PCR and key adaptation fields
    const size_t sizes[] = {1, 2, 150, 155, 156, 157, 162, 163, 164, 169, 170, 171, 183, 184, 185, 338, 339, 340, 341, 5000};
    const struct {
        CodecId codec;
        int pid;
    } kinds[] = {{CodecH264, 0x100}, {CodecG711A, 0x101}};
    for (auto kind : kinds) {
        for (auto size : sizes) {
            for (bool key : {true, false}) {
                TsMuxer mux;
                mux.addTrack(makeTrack(kind.codec));
                std::string ts;
                mux.setOnWrite([&](const char *d, size_t n, uint64_t, bool) {
                    EXPECT_EQ(n % 188, 0u);
                    ts.append(d, n);
                });
                std::string data;
                for (size_t i = 0; i < size; ++i) {
                    // The pattern repeats after 256 bytes, so a packet's worth of lost, doubled or
                    // shifted payload shows in the comparison.
                    data.push_back(char(i * 7 + 1));
                }
                auto first = FrameImp::create(kind.codec, std::string(10, 'k'), 1000, 1000, 0);
                first->_key = true;
                ASSERT_TRUE(mux.inputFrame(first));
                // Discards the opening key frame's packets, leaving ts with the output of the
                // frame under test alone.
                ts.clear();
                auto f = FrameImp::create(kind.codec, data, 1040, 1080, 0);
                f->_key = key;
                ASSERT_TRUE(mux.inputFrame(f));
                EXPECT_EQ(pesPayload(ts, kind.pid), data) << getCodecName(kind.codec) << " size " << size << " key " << key;
            }
        }
    }
}
