/*
 * Checks the RTMP wire formats in both directions: values, messages and tags are encoded by the
 * library and read back, while handwritten bytes cover header forms and input that must be
 * refused. The chunk reader hands finished messages to a callback and returns how many bytes it
 * used, so its caller has to keep the rest and offer it again. Refusal means std::invalid_argument
 * throughout. Each test builds its own readers, so no state passes between them.
 */
#include "mediakit/Flv/Amf.h"
#include "mediakit/Rtmp/RtmpChunk.h"
#include "mediakit/Rtmp/RtmpMedia.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace mediakit;

TEST(Amf, RoundTripOfCommandValues) {
    AmfValue obj(AmfValue::Object);
    obj.set("app", "live").set("tcUrl", "rtmp://h/live").set("fpad", false).set("capabilities", 15.0);
    AmfValue arr(AmfValue::StrictArray);
    arr.items().push_back(1.5);
    arr.items().push_back(AmfValue(AmfValue::Null));
    AmfValue ecma(AmfValue::EcmaArray);
    ecma.set("nested", obj);
    // Longer than 65535 bytes, the most that the 16-bit length of an ordinary AMF0 string can
    // express, so the long string form is needed.
    std::string long_text(70000, 'x');
    AmfEncoder enc;
    enc << AmfValue("connect") << 1.0 << obj << arr << ecma << AmfValue(long_text) << AmfValue(AmfValue::Undefined);
    auto data = enc.take();
    AmfDecoder dec(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    // Each load consumes one value, so the loads below must follow the order of encoding.
    EXPECT_EQ(dec.load().str(), "connect");
    EXPECT_EQ(dec.load().number(), 1.0);
    auto o = dec.load();
    EXPECT_EQ(o.type(), AmfValue::Object);
    EXPECT_EQ(o["app"].str(), "live");
    EXPECT_EQ(o["tcUrl"].str(), "rtmp://h/live");
    EXPECT_EQ(o["fpad"].type(), AmfValue::Boolean);
    EXPECT_FALSE(o["fpad"].boolean());
    EXPECT_EQ(o["capabilities"].number(), 15.0);
    // Looking up a missing key gives Null rather than an exception.
    EXPECT_EQ(o["absent"].type(), AmfValue::Null);
    auto a = dec.load();
    ASSERT_EQ(a.items().size(), 2u);
    EXPECT_EQ(a.items()[0].number(), 1.5);
    EXPECT_EQ(dec.load()["nested"]["app"].str(), "live");
    EXPECT_EQ(dec.load().str(), long_text);
    EXPECT_EQ(dec.load().type(), AmfValue::Undefined);
    EXPECT_TRUE(dec.done());
}

TEST(Amf, RefusesHostileInput) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += std::string("\x03\x00\x01k", 4); // object{k: object{k: ...
    // The lengths are explicit because the data holds zero bytes, at which a plain literal would
    // end. The split before "abc" keeps those letters from being read as more digits of the hex
    // escape.
    const std::vector<std::string> bad = {
        deep,
        std::string("\x00\x01\x02", 3),                 // number cut short
        std::string("\x02\x00\x10" "abc", 6),            // string longer than the data
        std::string("\x0A\xFF\xFF\xFF\xFF\x05", 6),     // array count beyond the data
        std::string("\x03\x00\x01k\x05", 5),             // object without end marker
        std::string("\x11", 1),                          // AMF3 switch: not supported
    };
    for (auto &b : bad) {
        AmfDecoder dec(reinterpret_cast<const uint8_t *>(b.data()), b.size());
        EXPECT_THROW(dec.load(), std::invalid_argument) << b.size();
    }
}

TEST(RtmpChunk, ReassemblesInterleavedStreamsAtAnyChunkSize) {
    std::string big(5000, 'v');
    // A pattern that repeats only every 256 bytes, so a lost or swapped chunk changes the body; a
    // constant fill would hide it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13);
    struct Case {
        size_t chunk;
        uint32_t ts;
        uint32_t csid;
    };
    // The stream ids 4, 70 and 400 need basic headers of one, two and three bytes. 0xFFFFFF is the
    // first stamp that needs the extended field, since that value in the 24-bit field is the
    // marker for it. With 60000 the whole video fits into one chunk.
    for (auto c : {Case{128, 10, 4}, Case{1, 0x1000000, 6}, Case{4096, 0xFFFFFF, 70}, Case{60000, 5, 400}}) {
        SCOPED_TRACE(c.chunk);
        std::vector<RtmpMessage> got;
        RtmpChunkReader reader([&](RtmpMessage &&m) { got.push_back(std::move(m)); });
        std::string wire;
        // The reader starts at 128 bytes, so any other size has to be announced first. The
        // announcement itself is still cut at 128, as the new size holds only for what follows it.
        if (c.chunk != 128) {
            std::string body("\0\0\0\0", 4);
            // Big-endian: 4096 becomes 00 00 10 00.
            for (int i = 0; i < 4; ++i) body[i] = char(c.chunk >> (24 - 8 * i));
            wire += makeRtmpChunks(2, kRtmpSetChunkSize, 0, 0, reinterpret_cast<const uint8_t *>(body.data()), 4, 128);
        }
        // two messages on different chunk streams, their chunks interleaved
        auto a = makeRtmpChunks(c.csid, kRtmpVideo, 1, c.ts, reinterpret_cast<const uint8_t *>(big.data()), big.size(), c.chunk);
        auto b = makeRtmpChunks(c.csid + 1, kRtmpAudio, 1, c.ts + 1, reinterpret_cast<const uint8_t *>("aud"), 3, c.chunk);
        // Used as it stands only when the video fits into one chunk; it is then all of a, and b
        // simply follows.
        size_t first_chunk = std::min(a.size(), c.chunk + 16);
        if (c.chunk < big.size()) {
            // cut a after its first chunk: header (basic + 11 + ext) + chunk bytes
            size_t hdr = (c.csid < 64 ? 1 : c.csid < 320 ? 2 : 3) + 11 + (c.ts >= 0xFFFFFF ? 4 : 0);
            // For chunk size 128, stream 4 and stamp 10 the header is 1 + 11 + 0 bytes, so the cut
            // is at 140; for 4096, stream 70 and 0xFFFFFF it is 2 + 11 + 4, so the cut is at 4113.
            first_chunk = hdr + c.chunk;
        }
        wire += a.substr(0, first_chunk) + b + a.substr(first_chunk);
        // feed byte-wise in odd pieces
        std::string pending;
        // Pieces of seven bytes end inside headers and bodies alike. What the reader leaves unused
        // stays in pending and is offered again with the next piece in front of it.
        for (size_t off = 0; off < wire.size(); off += 7) {
            pending += wire.substr(off, 7);
            size_t used = reader.input(reinterpret_cast<const uint8_t *>(pending.data()), pending.size());
            pending.erase(0, used);
        }
        EXPECT_TRUE(pending.empty());
        // The reader passes the chunk size message to the callback as well, so it comes first in
        // got whenever it was sent.
        size_t skip = c.chunk != 128 ? 1 : 0;
        ASSERT_EQ(got.size(), 2 + skip);
        EXPECT_EQ(reader.chunkSize(), c.chunk);
        // the audio message completes first whenever the video one spans several chunks
        bool split = c.chunk < big.size();
        // At chunk size 4096 the audio is got[1] and the video got[2]; at 60000 the two change
        // places.
        auto &audio = got[skip + (split ? 0 : 1)];
        auto &video = got[skip + (split ? 1 : 0)];
        EXPECT_EQ(audio.body, "aud");
        EXPECT_EQ(audio.timestamp, c.ts + 1);
        EXPECT_EQ(video.body, big);
        EXPECT_EQ(video.type, kRtmpVideo);
        EXPECT_EQ(video.stream_id, 1u);
        EXPECT_EQ(video.timestamp, c.ts);
        EXPECT_EQ(video.csid, c.csid);
    }
}

// A source's packet holds the tag once per wire form: the RTMP form (made on first use) reads back
// as the tag's message, and the HTTP-FLV form is one chunk of an FLV stream around the same body.
TEST(FlvPacket, BothWireFormsCarryTheTag) {
    struct Case {
        uint8_t type;
        size_t size;
        uint32_t csid;
        uint8_t msg_type;
    };
    for (auto c : {Case{kFlvVideo, 70000, kRtmpVideoCsid, kRtmpVideo}, Case{kFlvAudio, 300, kRtmpAudioCsid, kRtmpAudio},
                   Case{kFlvScript, 40, kRtmpDataCsid, kRtmpDataAmf0}}) {
        SCOPED_TRACE(int(c.type));
        FlvTag tag;
        tag.type = c.type;
        // Above 0xFFFFFF, so the stamp does not fit into 24 bits and both forms must carry its
        // upper byte separately.
        tag.dts = 0x1234567;
        for (size_t i = 0; i < c.size; ++i) tag.body.push_back(char(i * 7 + 1));
        auto pkt = FlvPacket::create(tag);

        std::vector<RtmpMessage> got;
        RtmpChunkReader reader([&](RtmpMessage &&m) { got.push_back(std::move(m)); });
        std::string wire(4, '\0');
        // The buffer first holds the four bytes of the size and is then replaced by the message
        // made from them. The reader must learn this size before the packet's chunks arrive, or it
        // would look for headers in the wrong places.
        for (int i = 0; i < 4; ++i) wire[i] = char(kRtmpOutChunkSize >> (24 - 8 * i));
        wire = makeRtmpChunks(2, kRtmpSetChunkSize, 0, 0, reinterpret_cast<const uint8_t *>(wire.data()), 4, 128);
        wire += pkt->rtmp(rtmpChunks)->toString();
        EXPECT_EQ(reader.input(reinterpret_cast<const uint8_t *>(wire.data()), wire.size()), wire.size());
        // The first message is the chunk size, so the tag is got[1].
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].body, tag.body);
        EXPECT_EQ(got[1].type, c.msg_type);
        EXPECT_EQ(got[1].csid, c.csid);
        EXPECT_EQ(got[1].timestamp, tag.dts);
        EXPECT_EQ(got[1].stream_id, kRtmpPlayStreamId);
        EXPECT_EQ(pkt->rtmp(rtmpChunks).get(), pkt->rtmp(rtmpChunks).get()); // made once

        std::string flv;
        appendFlvTag(flv, tag.type, tag.dts, tag.body);
        char size_line[32];
        // An HTTP chunk is its length in hex, a line break, the data and another line break; 300
        // bytes would be announced as "12c".
        snprintf(size_line, sizeof(size_line), "%zx\r\n", flv.size());
        EXPECT_EQ(pkt->http_flv->toString(), size_line + flv + "\r\n");
    }
}

TEST(RtmpChunk, DeltaHeadersAccumulate) {
    // fmt 0 at 1000, fmt 2 delta 20, fmt 3 (new message, same delta)
    std::string wire("\x04\x00\x03\xE8\x00\x00\x01\x08\x01\x00\x00\x00" "a"
                     "\x84\x00\x00\x14" "b"
                     "\xC4" "c", 12 + 1 + 4 + 1 + 1 + 1);
    // The top two bits of the first byte are the header form and the rest is the stream: 0x04,
    // 0x84 and 0xC4 are forms 0, 2 and 3 on stream 4. The shorter forms reuse the length of 1 and
    // the type, so one byte completes each message. The stamps are 0x3E8 = 1000, then 1000 + 0x14
    // = 1020, then 1040.
    std::vector<uint32_t> stamps;
    RtmpChunkReader reader([&](RtmpMessage &&m) { stamps.push_back(m.timestamp); });
    EXPECT_EQ(reader.input(reinterpret_cast<const uint8_t *>(wire.data()), wire.size()), wire.size());
    EXPECT_EQ(stamps, (std::vector<uint32_t>{1000, 1020, 1040}));
}

TEST(RtmpChunk, RefusesProtocolViolations) {
    auto chunk_size = [](uint32_t n) {
        std::string body;
        for (int i = 0; i < 4; ++i) body.push_back(char(n >> (24 - 8 * i)));
        return makeRtmpChunks(2, kRtmpSetChunkSize, 0, 0, reinterpret_cast<const uint8_t *>(body.data()), 4, 128);
    };
    std::string too_many;
    // Opens one stream more than the limit, each with an empty message. A zero first byte means
    // that the stream id is the next byte plus 64, so cs 3 is stream 67. One byte tells only 256
    // streams apart, so with a limit above 255 the ids would repeat and this input would no longer
    // exceed it.
    for (uint32_t cs = 3; cs < 3 + RtmpChunkReader::kMaxChunkStreams + 1; ++cs) {
        too_many += std::string(1, char(0)) + std::string(1, char(cs)) + std::string("\0\0\0\0\0\0\x08\0\0\0\0", 11);
    }
    const std::vector<std::string> bad = {
        chunk_size(0),
        chunk_size(0x1000000),
        std::string("\x43\x00\x00\x00\x00\x00\x10\x08", 8),                // type 1 on an unknown stream
        std::string("\x03\x00\x00\x00\xFF\xFF\xFF\x09\x01\x00\x00\x00", 12), // 16 MB message
        too_many,
    };
    for (auto &b : bad) {
        // A new reader for each input, so that nothing remembered from one sample can cause the
        // refusal of the next.
        RtmpChunkReader reader([](RtmpMessage &&) {});
        EXPECT_THROW(reader.input(reinterpret_cast<const uint8_t *>(b.data()), b.size()), std::invalid_argument);
    }
}

TEST(RtmpHandshake, AnswersC1AndWaitsForC2) {
    RtmpHandshake hs;
    std::string c0c1(1 + RtmpHandshake::kSize, 'x');
    c0c1[0] = 3;
    std::string reply;
    // An incomplete C0 and C1 uses no bytes, so the next call offers the same data from its start.
    EXPECT_EQ(hs.input(reinterpret_cast<const uint8_t *>(c0c1.data()), 100, reply), 0u);
    EXPECT_EQ(hs.input(reinterpret_cast<const uint8_t *>(c0c1.data()), c0c1.size(), reply), c0c1.size());
    // One byte of S0, then S1 and S2 of kSize each. The exact size also shows that the short input
    // before added nothing to the reply.
    ASSERT_EQ(reply.size(), 1 + 2 * RtmpHandshake::kSize);
    EXPECT_EQ(reply[0], 3);
    // Offset 5 skips S0 and the four-byte time at the start of S1.
    EXPECT_EQ(reply.substr(5, 4), std::string(4, '\0'));      // no digest scheme
    EXPECT_EQ(reply.substr(1 + RtmpHandshake::kSize), c0c1.substr(1)); // S2 echoes C1
    EXPECT_FALSE(hs.done());
    std::string c2(RtmpHandshake::kSize, 'y');
    // C2 is filled with arbitrary bytes instead of an echo of S1, and the handshake is still
    // expected to complete.
    EXPECT_EQ(hs.input(reinterpret_cast<const uint8_t *>(c2.data()), c2.size(), reply), c2.size());
    EXPECT_TRUE(hs.done());
    // The first handshake is already done, so the version check needs an object that still expects
    // C0.
    RtmpHandshake other;
    c0c1[0] = 6; // encrypted handshake
    EXPECT_THROW(other.input(reinterpret_cast<const uint8_t *>(c0c1.data()), c0c1.size(), reply), std::invalid_argument);
}
