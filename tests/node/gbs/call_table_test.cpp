/*
 * Checks how CallTable keeps, reports and removes calls, using a fake call whose state the test
 * sets by hand. Tests add calls in a chosen order, because age in the table decides which call
 * survives a collect and which one a close request takes. Calls are compared as shared pointers,
 * so the checks concern the very objects that were added.
 */
#include <gtest/gtest.h>

#include "gbs/CallTable.h"

namespace {

// Offers the methods that the table template calls on its element type. The defaults describe a
// live call whose setup is done, so a test changes just the flag it is about.
struct FakeCall {
    bool setup = true;
    bool is_ended = false;
    bool expired = false;
    qv::media::MediaTuple tuple;
    bool setup_done() const { return setup; }
    bool ended() const { return is_ended; }
    bool is_expired() const { return expired; }
    qv::media::MediaTuple get_tuple() const { return tuple; }
};

std::shared_ptr<FakeCall> call(const std::string& device, const std::string& ssrc) {
    auto c = std::make_shared<FakeCall>();
    c->tuple.set_device_id(device);
    // With the channel fixed, the device and the kind of SSRC decide whether two calls share a
    // key.
    c->tuple.set_channel_id("C");
    c->tuple.set_ssrc(ssrc);
    return c;
}

TEST(CallTable, CollectKeepsNewestPerKeyAndDropsDeadCalls) {
    // Device calls: one per key. Cascade calls: every live call is its own dialog and stays.
    for (const bool one_per_key : {true, false}) {
        SCOPED_TRACE(one_per_key);
        CallTable<FakeCall> table;
        auto older = call("A", "0100000001");
        // Both SSRCs start with 0, so older and newer share one live key; history has a key of its
        // own.
        auto newer = call("A", "0100000002");
        auto history = call("A", "1100000001");
        auto pending = call("B", "0100000001");
        // Unfinished but not expired: it is neither reported nor removed.
        pending->setup = false;
        auto stale = call("B", "0100000002");
        stale->setup = false;
        stale->expired = true;
        auto rejected = call("A", "0100000003");
        rejected->is_ended = true;
        for (auto& c : {older, newer, history, pending, stale, rejected}) table.add(c);

        CallTable<FakeCall>::Tuples tuples;
        auto removed = table.collect(&tuples, one_per_key);
        // Newest first; the rejected newest call neither reports nor displaces the live one.
        std::vector<std::string> reported;
        for (auto& t : tuples) reported.push_back(t.ssrc());
        // Removed calls also come newest first, so older, which was added first, goes to the end.
        // With one call per key, 6 - 3 leaves newer, history and pending; otherwise 6 - 2 leaves
        // four.
        std::vector<std::shared_ptr<FakeCall>> expected_removed = {rejected, stale};
        if (one_per_key) {
            EXPECT_EQ(reported, (std::vector<std::string>{"1100000001", "0100000002"}));
            expected_removed.push_back(older);
        } else {
            EXPECT_EQ(reported, (std::vector<std::string>{"1100000001", "0100000002", "0100000001"}));
        }
        EXPECT_EQ(removed, expected_removed);
        EXPECT_EQ(table.size(), 6u - expected_removed.size());
    }
}

TEST(CallTable, RepeatedRejectionsDoNotPileUp) {
    CallTable<FakeCall> table;
    for (int i = 0; i < 100; ++i) {
        auto c = call("A", "0100000001");
        c->is_ended = true;
        table.add(c);
    }
    CallTable<FakeCall>::Tuples tuples;
    // One collect clears all hundred, although they share a key and nothing is reported for them.
    EXPECT_EQ(table.collect(&tuples, true).size(), 100u);
    EXPECT_EQ(table.size(), 0u);
}

TEST(CallTable, TakeMatchTakesOldestMatch) {
    CallTable<FakeCall> table;
    auto live1 = call("A", "0100000001");
    auto hist = call("A", "1100000001");
    auto live2 = call("A", "0100000002");
    // hist is the oldest entry but is skipped below, because a request without an SSRC matches
    // live calls only.
    for (auto& c : {hist, live1, live2}) table.add(c);
    qv::media::MediaTuple req;
    req.set_device_id("A");
    req.set_channel_id("C");
    EXPECT_EQ(table.take_match(req, false), live1);
    EXPECT_EQ(table.take_match(req, false), live2);
    EXPECT_EQ(table.take_match(req, false), nullptr);
    EXPECT_TRUE(table.take(hist.get()));
    // The first take removed the call, so a second one finds nothing and returns false.
    EXPECT_FALSE(table.take(hist.get()));
    table.add(live1);
    // Just the live1 added again is left, which confirms that the earlier takes really removed
    // their calls.
    EXPECT_EQ(table.take_all().size(), 1u);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
