// The API's reply text against jsoncpp's own StreamWriterBuilder output: chosen values and random
// ones, whole and written piece by piece.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "media/WebApi/ApiJson.h"
#include "media/WebApi/StyledJson.h"
#include "mediakit/Extension/Track.h"

namespace {

// Holds the API's JSON text writers to the exact bytes jsoncpp produces, with the expected text
// computed rather than written out by hand. jsoncppText gives the reference, and expectSameText
// sends one Json::Value down three paths against it: styledJson, styledJsonBuffer and a
// StyledJsonWriter fed by replay. The media source tests compare writeMediaSource with
// mediaSourceToJson printed by jsoncpp, over sources and owners whose state changes between
// rounds. The last test checks the call order the writer demands: ascending member names, and a
// value after each name.
std::string jsoncppText(const Json::Value& val) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, val) + "\n";
}

// Replays val through the piece-by-piece writer.
void replay(StyledJsonWriter& writer, const Json::Value& val) {
    switch (val.type()) {
        case Json::nullValue:
            writer.value(nullptr);
            break;
        case Json::intValue:
            // The casts here and below name a fixed-width type, so the signed and the unsigned
            // overload are each chosen on purpose and large values keep their sign.
            writer.value(static_cast<int64_t>(val.asLargestInt()));
            break;
        case Json::uintValue:
            writer.value(static_cast<uint64_t>(val.asLargestUInt()));
            break;
        case Json::realValue:
            writer.value(val.asDouble());
            break;
        case Json::booleanValue:
            writer.value(val.asBool());
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // The begin and end pointers carry the length, so a string with a NUL inside is
            // replayed whole; a plain C string would end at the NUL. Both point into val and are
            // used before it can change.
            val.getString(&begin, &end);
            writer.value(std::string_view(begin, static_cast<size_t>(end - begin)));
            break;
        }
        case Json::arrayValue:
            writer.beginArray();
            // size() is the highest index plus one, so elements that were never set are visited
            // too and read as null: an array with only element 4 set is replayed as four nulls and
            // a value.
            for (Json::ArrayIndex i = 0; i < val.size(); ++i) replay(writer, val[i]);
            writer.endArray();
            break;
        case Json::objectValue:
            writer.beginObject();
            // getMemberNames returns the names in the object's own sorted order, and the writer
            // depends on that: key() throws when a name does not sort after the one before it.
            for (const auto& name : val.getMemberNames()) {
                writer.key(name);
                replay(writer, val[name]);
            }
            writer.endObject();
            break;
    }
}

// Uses EXPECT throughout, so one call reports each path that differs, not just the first; what
// labels the value in the failure message.
void expectSameText(const Json::Value& val, const std::string& what) {
    const std::string expected = jsoncppText(val);
    EXPECT_EQ(styledJson(val), expected) << what;
    const auto buffer = styledJsonBuffer(val);
    EXPECT_EQ(std::string(buffer->data(), buffer->size()), expected) << what;
    StyledJsonWriter writer;
    replay(writer, val);
    // The newline passed to take() matches the one jsoncppText appends to its reference text.
    EXPECT_EQ(writer.take("\n"), expected) << what;
}

// Builds a string from single byte values. In a literal, a hex escape swallows the hex digits that
// follow it, so 0x80 followed by the letter a could not be written as "\x80a".
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

TEST(StyledJson, ChosenValuesMatchJsoncpp) {
    std::string controls;
    // Appends the 32 characters 0x00 to 0x1f one by one; added as a char, the leading NUL stays
    // part of the string.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // Covers escapes, valid UTF-8 of two to four bytes and malformed sequences. The last entry
    // passes its length of 10, because a std::string made from the bare literal would end after
    // "nul".
    const std::string texts[] = {
        "",
        "plain / text",
        controls + "\"\\\x7f",
        "secret错误",                                  // 3-byte sequences
        "\xc3\xa9 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // 2-byte, beyond the basic plane
        bytes({0xc0, 0x80}),                           // overlong
        bytes({0xed, 0xa0, 0x80}),                     // an encoded surrogate
        bytes({0xe0, 0x80, 0x80, 'x'}),                // overlong 3-byte
        bytes({0xf0, 0x80, 0x80, 0x80}),               // overlong 4-byte
        bytes({0x80, 'a', 0xbf}),                      // lone continuation bytes
        bytes({'a', 0xc3}),                            // cut short
        bytes({0xe4, 0xb8}),
        bytes({0xf0, 0x9f, 0x98}),
        bytes({0xf8, 0x88, 0x80, 0x80, 0x80, 0xff, 0xfe}),  // no such sequences
        std::string("nul\0inside", 10),
    };
    // The values sit where number formatting changes: signed zero, a subnormal (3.0e-320), numbers
    // that are not exactly representable, and the step from 17 to 18 digits. Doubles near 1e17 are
    // 16 apart, which is why 99999999999999984 is the one just below it. NaN and the infinities
    // have no JSON number form, so the writer must match jsoncpp's substitute for them.
    const double reals[] = {0.0,
                            -0.0,
                            0.1,
                            1.0,
                            -2.5,
                            1e300,
                            -1e-300,
                            123456789012345678.0,
                            1e21,
                            1e-7,
                            3.0e-320,
                            100.0,
                            -1.0,
                            99999999999999984.0,  // the last whole number below 1e17, then 1e17
                            1e17,
                            -9007199254740993.0,
                            std::nan(""),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::max()};

    // Gathers the values that are also checked one at a time, so that the same texts and numbers
    // are tested again as members and elements, with indentation and separators around them.
    Json::Value all;
    for (const auto& text : texts) {
        Json::Value one(text);
        expectSameText(one, "string " + text);
        all["strings"].append(one);
        all[text] = text;  // names are escaped the same way
    }
    for (double real : reals) {
        expectSameText(Json::Value(real), std::to_string(real));
        all["reals"].append(real);
    }
    // The two ends of the 64-bit range: the signed minimum has no positive counterpart in 64 bits,
    // and the unsigned maximum does not fit a signed integer.
    all["ints"].append(Json::Value(std::numeric_limits<Json::Int64>::min()));
    all["ints"].append(Json::Value(std::numeric_limits<Json::UInt64>::max()));
    all["ints"].append(Json::Value(-1));
    all["ints"].append(Json::Value(0u));
    all["flags"].append(true);
    all["flags"].append(false);
    // Assigning a Json::ValueType makes an empty value of that type, so these three lines store
    // null, {} and [] rather than a number.
    all["nothing"] = Json::nullValue;
    all["empty object"] = Json::objectValue;
    all["empty array"] = Json::arrayValue;
    all["nested"]["a"]["b"].append(Json::objectValue);
    all["nested"]["a"]["b"].append(Json::arrayValue);
    // Index 2 is one past the two elements just appended, so this grows the array to three and
    // turns the new null element into an object.
    all["nested"]["a"]["b"][2]["c"] = 1;
    all["nested"]["list"][0][0][0] = "deep";
    all["sparse"][4] = 4;  // elements 0 to 3 were never set
    expectSameText(all, "all together");
    // Roots that are empty or scalar have no enclosing container, so they show the text without
    // any indentation or member name.
    for (const Json::Value& root : {Json::Value(), Json::Value(Json::objectValue), Json::Value(Json::arrayValue),
                                    Json::Value(7), Json::Value("x")}) {
        expectSameText(root, "root " + root.toStyledString());
    }
}

// A random value: scalars, strings of random bytes (often UTF-8 or escapes), nested containers.
Json::Value randomValue(std::mt19937& rng, int depth) {
    // Gives 0 to n - 1; n must be above zero. It holds rng by reference, so each draw moves the
    // one shared sequence on.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&]() {
        static const std::string pieces[] = {"a",    "Z",    "_", " ",  "\"", "\\",   "\n",       "\t",   "\x01",
                                             "\x1f", "\x7f", "é", "中", "😀",  "\xc0", "\xe2\x82", "\xff", "/"};
        std::string out;
        for (int n = pick(8); n > 0; --n) {
            // One piece in four is a raw random byte, the others come from the table. Neighbours
            // can join into new sequences: "\xe2\x82" is cut short by itself, but a following byte
            // from 0x80 to 0xbf completes a character.
            out += pick(4) == 0 ? std::string(1, static_cast<char>(rng()))
                                : pieces[pick(static_cast<int>(std::size(pieces)))];
        }
        return out;
    };
    // Below depth 3 only cases 0 to 5, the scalars, can be drawn, which ends the recursion. Above
    // that, 6 and 7 give an object and 8 an array.
    switch (depth > 3 ? pick(6) : pick(9)) {
        case 0:
            return Json::Value();
        case 1:
            // Stays far inside 64 bits: the product of a 32-bit draw and 4096 is below 2^44. Most
            // results are negative.
            return Json::Value(static_cast<Json::Int64>(rng()) - static_cast<Json::Int64>(rng()) * 4096);
        case 2:
            // The shift is 0 to 32, so a 32-bit draw reaches up to the top of the unsigned 64-bit
            // range without losing bits.
            return Json::Value(static_cast<Json::UInt64>(rng()) << pick(33));
        case 3: {
            // Gives powers from 1e-20 to 1e19, so that both plain and exponent notation occur; the
            // division by 7 fills the fraction with digits.
            const double scale = std::pow(10.0, pick(40) - 20);
            return Json::Value((static_cast<double>(rng()) - 2147483648.0) / 7.0 * scale);
        }
        case 4:
            return Json::Value(pick(2) == 0);
        case 5:
            return Json::Value(text());
        case 6:
        case 7: {
            Json::Value obj(Json::objectValue);
            // Up to four members, fewer when text() repeats a name, since the later value then
            // replaces the earlier one.
            for (int n = pick(5); n > 0; --n) obj[text()] = randomValue(rng, depth + 1);
            return obj;
        }
        default: {
            Json::Value arr(Json::arrayValue);
            for (int n = pick(5); n > 0; --n) arr.append(randomValue(rng, depth + 1));
            return arr;
        }
    }
}

TEST(StyledJson, RandomValuesMatchJsoncpp) {
    std::mt19937 rng(20240501);
    for (int i = 0; i < 3000; ++i) {
        const Json::Value val = randomValue(rng, 0);
        expectSameText(val, "value " + std::to_string(i));
        // Stops at the first value that differs, so the log shows one failing case and not
        // thousands.
        if (HasFailure()) break;
    }
}

TEST(StyledJson, CommentsAreLeftToJsoncpp) {
    Json::Value val;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The reader keeps the comments with the values it parses, and jsoncpp prints them again. Only
    // the two whole-value functions are compared, because replay passes on values and names but no
    // comments.
    const std::string text = "// before\n{\"a\" : 1, // after a\n \"b\" : [2 /* in */, 3]}";
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &val, nullptr));
    EXPECT_EQ(styledJson(val), jsoncppText(val));
    const auto buffer = styledJsonBuffer(val);
    EXPECT_EQ(std::string(buffer->data(), buffer->size()), jsoncppText(val));
}

// A source with a video and an audio track and no owner.
class TwoTrackSource : public mediakit::MediaSource {
public:
    // The stream name holds a quotation mark, so the source's own strings need escaping as well.
    TwoTrackSource()
        : mediakit::MediaSource("rtsp", mediakit::MediaTuple{mediakit::kDefaultVhost, "app", "s\"1", ""}) {}
    int readerCount() override { return 2; }
    void forEachTrack(bool, const mediakit::TrackVisitor& visit) const override {
        for (const auto& track : _tracks) visit(track);
    }

private:
    std::vector<mediakit::Track::Ptr> _tracks{mediakit::makeTrack(mediakit::CodecH265),
                                              mediakit::makeTrack(mediakit::CodecAAC, 44100, 2, 16)};
};

TEST(StyledJson, SourceTextEqualsTheTextOfItsValue) {
    TwoTrackSource source;
    StyledJsonWriter writer;
    writer.beginArray();
    writeMediaSource(writer, source);
    writer.endArray();
    Json::Value list(Json::arrayValue);
    list.append(mediaSourceToJson(source));
    // Without this check the comparison below would also pass if both functions left the tracks
    // out.
    ASSERT_EQ(list[0]["tracks"].size(), 2u);
    EXPECT_EQ(writer.take("\n"), jsoncppText(list));
}

// An owner whose answers a test sets.
class SettableOwner : public mediakit::MediaSourceEvent {
public:
    mediakit::MediaOriginType getOriginType(mediakit::MediaSource&) const override { return type; }
    // Only kind 1 follows recording_mp4; any other kind is reported as not recording.
    bool isRecording(mediakit::MediaSource&, int kind) override { return kind == 1 && recording_mp4; }

    mediakit::MediaOriginType type = mediakit::MediaOriginType::rtp_push;
    bool recording_mp4 = false;
};

// A source whose readers and tracks a test sets.
class SettableSource : public mediakit::MediaSource {
public:
    explicit SettableSource(const std::string& stream = "s")
        : mediakit::MediaSource("rtsp", mediakit::MediaTuple{mediakit::kDefaultVhost, "app", stream, ""}) {}
    int readerCount() override { return readers; }
    void forEachTrack(bool, const mediakit::TrackVisitor& visit) const override {
        for (const auto& track : tracks) visit(track);
    }

    int readers = 0;
    std::vector<mediakit::Track::Ptr> tracks{mediakit::makeTrack(mediakit::CodecG711A, 8000, 1, 16)};
};

// The text of a source written again after a change shows the change, whichever figure changed, and
// stays right when nothing changes after it (moving figures changed in place, twice, and to a number
// of another width).
TEST(StyledJson, SourceTextFollowsItsChanges) {
    // The source is given its listener as a weak pointer, so this shared pointer has to keep the
    // owner alive for the whole loop.
    auto owner = std::make_shared<SettableOwner>();
    auto source = std::make_shared<SettableSource>();
    source->setListener(owner);
    auto frame = [&] {
        source->tracks[0]->inputFrame(
            mediakit::FrameImp::create(mediakit::CodecG711A, std::string(160, '\x55'), 20, 20, 0));
    };
    // The steps run in order and each builds on the state the earlier ones left. Going from 3
    // readers to 12 changes the number's width; the steps named "nothing" write the same state a
    // second time.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"nothing", [] {}},
        {"readers", [&] { source->readers = 3; }},
        {"nothing after readers", [] {}},
        {"readers again", [&] { source->readers = 12; }},
        {"frames", frame},
        {"frames again", frame},
        {"nothing after frames", [] {}},
        {"recording", [&] { owner->recording_mp4 = true; }},
        {"origin", [&] { owner->type = mediakit::MediaOriginType::rtsp_push; }},
        {"tracks", [&] { source->tracks.push_back(mediakit::makeTrack(mediakit::CodecH264)); }},
        {"owner", [&] { source->setListener(std::weak_ptr<mediakit::MediaSourceEvent>()); }},
    };
    std::string last;
    for (const auto& [what, change] : changes) {
        change();
        StyledJsonWriter writer;
        writer.beginArray();
        writeMediaSource(writer, *source);
        writer.endArray();
        Json::Value list(Json::arrayValue);
        list.append(mediaSourceToJson(*source));
        const std::string text = writer.take("\n");
        EXPECT_EQ(text, jsoncppText(list)) << what;
        // Equality with jsoncpp alone would also hold if both functions missed a change, so each
        // real step must alter the text too. The first round has no earlier text, and steps whose
        // name contains "nothing" are exempt.
        if (!last.empty() && std::string_view(what).find("nothing") == std::string_view::npos) {
            EXPECT_NE(text, last) << what;
        }
        last = text;
    }
}

// One owner of several sources, as a stream's muxer is: their figures are alike, only their names
// tell their texts apart.
class SharedOwner : public SettableOwner {
public:
    std::string getOriginUrl(mediakit::MediaSource&) const override { return "rtp://device"; }
};

// A listing's texts stay each source's own while the walk order changes and sources come and go (a
// new source may take the address of one that went).
TEST(StyledJson, SourceTextsFollowWhichSourcesAreListed) {
    auto owner = std::make_shared<SharedOwner>();
    std::mt19937 random(7);
    std::vector<std::shared_ptr<SettableSource>> sources;
    int made = 0;
    for (int round = 0; round < 40; ++round) {
        // a few go, a few come, and the order changes now and then
        for (int i = 0; i < 5 && !sources.empty(); ++i) sources.erase(sources.begin() + random() % sources.size());
        // Refills to 100 under names that are never reused. Round 0 makes 100 and each of the
        // other 39 makes 5, so 295 sources exist over the run.
        while (sources.size() < 100) {
            sources.push_back(std::make_shared<SettableSource>(std::to_string(made++)));
            sources.back()->setListener(owner);
        }
        // Rounds 0, 3, 6 and so on reorder the list; in the others the survivors keep their order
        // and only shift to close the gaps.
        if (round % 3 == 0) std::shuffle(sources.begin(), sources.end(), random);
        StyledJsonWriter writer;
        writer.beginArray();
        Json::Value list(Json::arrayValue);
        for (const auto& source : sources) {
            writeMediaSource(writer, *source);
            list.append(mediaSourceToJson(*source));
        }
        writer.endArray();
        ASSERT_EQ(writer.take("\n"), jsoncppText(list)) << "round " << round;
    }
}

TEST(StyledJson, PiecesMustComeInOrder) {
    StyledJsonWriter writer;
    writer.beginObject();
    writer.key("b");
    writer.value(1);
    // Names must strictly ascend: after "b", both "a" and a second "b" are refused.
    EXPECT_THROW(writer.key("a"), std::logic_error);
    EXPECT_THROW(writer.key("b"), std::logic_error);
    EXPECT_THROW(writer.value(2), std::logic_error);  // a member needs its name
    // "ba" sorts after its prefix "b" and is accepted, which also shows that the refused calls
    // left the writer usable.
    writer.key("ba");
    EXPECT_THROW(writer.endObject(), std::logic_error);  // the name needs its value
    EXPECT_THROW(JsonMemberName("a\"b"), std::logic_error);  // a prepared name needs no escape
}

}  // namespace
