/*
 * Checks the general helpers for strings, bytes, ids, times, commands and paths, and the DNS
 * cache. Most tests walk a table of inputs and expected results, in which -1 or an empty string
 * often stands for a refusal. The file tests work under the test temp directory, and the time
 * tests share a fixture that fixes the time zone. The later DNS tests hand the cache a resolver
 * that counts its lookups and can hold them back, so they can tell a stored answer from a new
 * lookup.
 */
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/DnsCache.h"
#include "common/utils.h"
#include "log/KyLog_Utiles.h"

using Pieces = std::vector<std::string>;

TEST(Strings, SplitString) {
    // Empty text gives no pieces at all, but a delimiter that is doubled or stands at an end gives
    // an empty piece, so positions in the text are kept.
    const std::tuple<const char*, const char*, Pieces> cases[] = {
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a,b", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a", ""}},
        {"a::b", "::", {"a", "b"}},
        {"a,b", "", {"a,b"}},  // an empty delimiter must not loop
    };
    for (const auto& [text, delimiter, want] : cases) {
        EXPECT_EQ(split_string(text, delimiter), want) << text << " / " << delimiter;
    }
}

TEST(Strings, TrimPadCaseAndHex) {
    // The token is removed as a whole and repeatedly from both ends, while matches inside the text
    // stay. An empty token changes nothing.
    EXPECT_EQ(trim_token("--a-b--", "-"), "a-b");
    EXPECT_EQ(trim_token("abab", "ab"), "");
    EXPECT_EQ(trim_token("x", ""), "x");
    EXPECT_EQ(remove_char("a-b-c", '-'), "abc");
    EXPECT_EQ(zero_pad(5, "42"), "00042");
    // The width is a minimum: text that is already longer is not cut.
    EXPECT_EQ(left_pad(2, "123", ' '), "123");
    EXPECT_TRUE(iequals("AbC", "aBc"));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(ends_with("c", "abc"));
    EXPECT_EQ(to_hex(std::string("\x01\xab", 2)), "01ab");
    EXPECT_EQ(bytes_to_hex_upper(std::string("\x01\xab\xff", 3), 1, 1), "AB");
    EXPECT_EQ(hex_to_bytes("01aB"), std::string("\x01\xab", 2));
    // Digits are paired from the left, so with an odd count the last digit becomes a byte of its
    // own: "abc" gives ab and 0c.
    EXPECT_EQ(hex_to_bytes("abc"), std::string("\xab\x0c", 2));
    EXPECT_EQ(hex_to_bytes("zz"), "");
    EXPECT_EQ(str_format("%d-%s", 7, "x"), "7-x");
    // str_format cuts long output at 16382 characters; str_format_exact returns all of it.
    EXPECT_EQ(str_format("%s", std::string(20000, 'a').c_str()).size(), 16382u);
    EXPECT_EQ(str_format_exact("%s", std::string(20000, 'a').c_str()).size(), 20000u);
}

TEST(Bytes, ReadersStayInBounds) {
    const std::string data("\x12\x34\x56\x78", 4);
    EXPECT_EQ(read_be16(data, 0), 0x1234);
    EXPECT_EQ(read_le16(data, 2), 0x7856);
    // A two-byte read at offset 3 would need a fifth byte. Readers answer 0 in that case, so a
    // caller cannot tell it from stored zeros without checking the length.
    EXPECT_EQ(read_be16(data, 3), 0);
    EXPECT_EQ(text_be16(data, 2), 0x5678);
    EXPECT_EQ(text_be32(data, 0), 0x12345678u);
    EXPECT_EQ(text_be32(data, 1), 0u);
    EXPECT_EQ(text_be16(data, 100), 0);
    uint8_t buf[4];
    EXPECT_EQ(put_be32(buf, 0xdeadbeef), 0);
    EXPECT_EQ(get_be32(buf, sizeof(buf), 0), 0xdeadbeefu);
    EXPECT_EQ(get_be16(buf, sizeof(buf), 3), 0);
    EXPECT_EQ(put_be16(nullptr, 1), -1);
    EXPECT_EQ(be32_bytes(0x01020304), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(be16_bytes(0x0102), std::string("\x01\x02", 2));
}

TEST(Strings, SegmentDurations) {
    // The accepted range is 0 to 86400 with both ends included, and what follows the comma is
    // ignored. "inf" and "nan" are spellings that the C library's number parsing accepts, so they
    // have to be refused explicitly or by the range.
    const std::pair<const char*, double> cases[] = {
        {"10.040,", 10.04}, {"0,", 0}, {"86400", 86400}, {"9.96,title", 9.96},
        {"", -1}, {",", -1}, {"-1,", -1}, {"86400.5,", -1}, {"inf,", -1}, {"INF:09 000,", -1},
        {"nan,", -1}, {"1e24,", -1}, {"1055555555555555555555555555555555.040,", -1},
    };
    for (const auto& [text, want] : cases) {
        double seconds = -2;
        EXPECT_EQ(parse_segment_duration(text, &seconds), want >= 0) << text;
        // The output value is checked only for accepted text; nothing is promised about it after a
        // refusal.
        if (want >= 0) {
            EXPECT_DOUBLE_EQ(seconds, want) << text;
        }
    }
}

TEST(Ids, GbIdAndSsrc) {
    EXPECT_TRUE(is_gb_id("34020000001320000001"));
    // Twenty characters are required: 19, 21, and 20 followed by a blank are all refused.
    EXPECT_FALSE(is_gb_id("3402000000132000000"));
    EXPECT_FALSE(is_gb_id("340200000013200000011"));
    EXPECT_FALSE(is_gb_id("34020000001320000001 "));
    // The result is padded to ten digits: 1F is 16 + 15 = 31, hence 0000000031. A value above 32
    // bits is clamped to 4294967295, but one that does not fit 64 bits gives an empty string.
    const std::pair<const char*, const char*> hex_cases[] = {
        {"1F", "0000000031"}, {"FFFFFFFF", "4294967295"}, {"zz", ""}, {"1FFFFFFFF", "4294967295"},
        {"0x10", "0000000016"}, {"FFFFFFFFFFFFFFFFFF", ""},
    };
    for (const auto& [in, want] : hex_cases) {
        EXPECT_EQ(ssrc_hex_to_dec(in), want) << in;
    }
    EXPECT_EQ(ssrc_dec_to_hex("255"), "FF");
    // Zero and text that is no number both give an empty string, so the result does not tell them
    // apart.
    EXPECT_EQ(ssrc_dec_to_hex("0"), "");
    EXPECT_EQ(ssrc_dec_to_hex("abc"), "");
}

TEST(Ids, StreamNamesAndSsrcs) {
    for (const char* good : {"rtp", "34020000001320000001_34020000001310000001", "0100000001_1700000000_ab-C.d"}) {
        EXPECT_TRUE(is_stream_name(good)) << good;
    }
    // The explicit length keeps the zero byte inside the last name; built from the bare literal,
    // the string would end after "a".
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a..b"), std::string(".."),
                                  std::string("a b"), std::string("a\tb"), std::string("a\nb"),
                                  std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_stream_name(bad)) << bad;
    }
    // Only digits are accepted, without sign or blank, up to 4294967295. The value counts and not
    // the length, so eleven characters with leading zeros still give 1.
    const std::pair<const char*, long long> ssrcs[] = {
        {"0100000001", 100000001}, {"4294967295", 4294967295LL}, {"0", 0}, {"4294967296", -1},
        {"", -1}, {"12a", -1}, {"-1", -1}, {"00000000001", 1}, {" 1", -1},
    };
    for (const auto& [text, want] : ssrcs) {
        uint32_t value = 7;
        EXPECT_EQ(parse_ssrc32(text, &value), want >= 0) << text;
        if (want >= 0) {
            EXPECT_EQ(value, static_cast<uint32_t>(want)) << text;
        }
    }
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected epoch numbers hold only in UTC. tzset makes the C library take up the
        // changed variable, which then stays set for the rest of the process.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(LocalTime, ParsesDatesAndTimes) {
    EXPECT_EQ(ParsedDate("2025/6/7").time(), ParsedDate("2025-06-07").time());
    // Midnight of that day is 20246 days after 1 January 1970, times 86400 seconds.
    EXPECT_EQ(ParsedDate("2025-06-07").time(), 1749254400);
    EXPECT_EQ(ParsedDate("2025_06_07").time(), 0);
    ParsedDateTime t("2025-06-27T08:00:00");
    EXPECT_TRUE(t.valid());
    EXPECT_EQ(t.time(), ParsedDateTime("2025-06-27 08:00:00").time());
    EXPECT_EQ(t.tm().tm_hour, 8);
    EXPECT_FALSE(ParsedDateTime("2025-06-27").valid());
    FormattedTime f(t.time(), 'T');
    EXPECT_EQ(f.datetime(), "2025-06-27T08:00:00");
    EXPECT_EQ(f.date, "2025-06-27");
    EXPECT_EQ(f.time, "08:00:00");
}

TEST_F(LocalTime, FormatsMillisecondsAndParsesPartialTimes) {
    // Here %s stands for the three millisecond digits, not for epoch seconds as in strftime: the
    // value is 1 second and 500 ms past midnight.
    EXPECT_EQ(format_time_ms("%H:%M:%S.%s", 1749254401500), "00:00:01.500");
    EXPECT_EQ(format_time_s("%F %T", 1749254400), "2025-06-07 00:00:00");
    EXPECT_EQ(format_time_ms(std::string(100, 'x'), 0), "");
    EXPECT_EQ(parse_local_time("at 2025-06-27 08:01:02 here"), ParsedDateTime("2025-06-27 08:01:02").time());
    // Out-of-range month keeps the current one, the rest is taken.
    struct tm got {};
    time_t t = parse_local_time("2025-13-05 99:00:00");
    gmtime_r(&t, &got);
    EXPECT_EQ(got.tm_year, 125);
    // Hour 99 must not run over into the days, which would give the 9th. The month is not checked
    // because it depends on the day the test runs.
    EXPECT_EQ(got.tm_mday, 5);
}

TEST(Commands, ExitStatusNeverReadsAsSuccessAfterFailure) {
    // The system keeps only the low eight bits of an exit status, so 256 and -512 would both read
    // as 0 and become 255 instead. 257 may pass unchanged, since its low byte is 1.
    const std::pair<int, int> cases[] = {{0, 0}, {2, 2}, {-1, -1}, {256, 255}, {-512, 255}, {257, 257}};
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(process_exit_status(code), status) << code;
    }
}

TEST(Commands, OutputAndDiskUsageWithoutShell) {
    EXPECT_EQ(exec_command_output("echo hi"), "hi\n");
    long size = 0, used = 0;
    EXPECT_EQ(directory_disk_usage("/", size, used), 0);
    EXPECT_GT(size, 0);
    // A path is one argument, never shell text.
    const std::string marker = ::testing::TempDir() + "/frame_injected";
    // A marker left by an earlier run would look like a command that was executed.
    unlink(marker.c_str());
    EXPECT_NE(directory_disk_usage("/nonexistent; touch " + marker, size, used), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(Commands, FindsTheFirstExecutableFileOnPath) {
    std::string root = ::testing::TempDir() + "/find_in_path_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and root
    // holds the real name afterwards.
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    // skipped: a file that cannot be run, a directory of the name; taken: the next executable file
    for (const char* dir : {"/plain", "/folder", "/folder/tool", "/exec", "/later"}) {
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
    }
    std::ofstream(root + "/plain/tool") << "x";
    for (const char* file : {"/exec/tool", "/later/tool"}) {
        std::ofstream(root + file) << "#!/bin/sh\n";
        ASSERT_EQ(chmod((root + file).c_str(), 0755), 0);
    }
    const char* old = getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    // The leading colons make two empty entries, which must not end the search. The directory
    // named tool has its execute bits set, so a permission check alone would wrongly take it.
    const std::pair<std::string, std::string> cases[] = {
        {"::" + root + "/plain:" + root + "/folder:" + root + "/exec:" + root + "/later", root + "/exec/tool"},
        {root + "/plain:" + root + "/folder", ""},
        {"", ""},
    };
    for (const auto& [path, want] : cases) {
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(find_in_path("tool"), want) << path;
    }
    // Puts the search path back, since later code in this process also starts programs by name.
    setenv("PATH", saved.c_str(), 1);
    std::system(("rm -rf " + root).c_str());
}

TEST(Directories, RemovesOnlyEmptyOrHidden) {
    const std::string root = ::testing::TempDir() + "/frame_rmdir";
    std::system(("rm -rf " + root).c_str());
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::ofstream(root + "/.hidden") << "x";
    // The flag decides whether hidden entries count as content: with false the file keeps the
    // directory, with true both are removed.
    EXPECT_FALSE(remove_empty_directory(root, false));
    EXPECT_TRUE(remove_empty_directory(root, true));
    EXPECT_NE(access(root.c_str(), F_OK), 0);
    // A directory that does not exist counts as removed.
    EXPECT_TRUE(remove_empty_directory(root + "/gone", true));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::ofstream(root + "/visible") << "x";
    EXPECT_FALSE(remove_empty_directory(root, true));
    EXPECT_EQ(access((root + "/visible").c_str(), F_OK), 0);
}

// One rule for "below a root": parts compared after symbolic links and "..", not text prefixes.
TEST(Directories, PathsBelowARoot) {
    // Results come back with symbolic links resolved, so the expected paths must start from a
    // resolved root too, or they would differ wherever the temp directory is itself a link.
    const std::string top = std::filesystem::weakly_canonical(::testing::TempDir() + "frame_under").string();
    std::system(("rm -rf " + top).c_str());
    const std::string rec = top + "/rec";
    ASSERT_EQ(std::system(("mkdir -p " + rec + " " + top + "/elsewhere " + top + "/recx").c_str()), 0);
    ASSERT_EQ(symlink((top + "/elsewhere").c_str(), (rec + "/out").c_str()), 0);
    // The columns are the path, the root, whether the root itself is refused, and the resolved
    // path, empty when the path is refused. An empty root refuses even a path that "/" would
    // accept.
    const std::tuple<std::string, std::string, bool, std::string> cases[] = {
        {rec + "/a/b", rec, false, rec + "/a/b"},  // need not exist
        {rec + "/./a/", rec + "/", false, rec + "/a"},
        {rec, rec, false, rec},
        {rec, rec, true, ""},
        {rec + "/a/..", rec, true, ""},
        {rec + "/../recx/a", rec, false, ""},
        {top + "/recx", rec, false, ""},  // a sibling sharing the prefix
        {rec + "/out/f", rec, false, ""},  // a link that leaves
        {rec + "/a", "/", false, rec + "/a"},
        {rec + "/a", "", false, ""},
        {"", rec, false, ""},
    };
    for (const auto& [path, root, strictly, want] : cases) {
        EXPECT_EQ(resolved_under(path, root, strictly), want) << path << " under " << root;
    }
    // The argument order matters: the first path is the root, the second the path that may lie
    // below it.
    EXPECT_TRUE(root_exposes(rec, rec + "/a"));
    EXPECT_TRUE(root_exposes("/", rec));
    EXPECT_FALSE(root_exposes(rec + "/a", rec));
    EXPECT_FALSE(root_exposes(rec, top + "/recx"));
    std::system(("rm -rf " + top).c_str());
}

TEST(Dns, ResolvesNamesAndNumbers) {
    EXPECT_EQ(DnsCache::instance().get_domain_ip("127.0.0.1", 60), "127.0.0.1");
    EXPECT_EQ(DnsCache::instance().get_domain_ip("localhost", 60), "127.0.0.1");
    // The top-level name "invalid" is reserved and never resolves, so this tests a failed lookup.
    EXPECT_EQ(DnsCache::instance().get_domain_ip("no-such-host.invalid", 60), "");
}

namespace {

// A resolver under the test's control: counts its lookups, answers 10.1.2.3 for "good" and nothing
// for any other host, and holds every lookup until opened.
class ScriptedResolver {
public:
    DnsCache::Resolver resolver() {
        // The function keeps a pointer to this object, so the resolver must outlive the cache that
        // uses it; the tests declare it first.
        return [this](const std::string& host, struct sockaddr_in& address) {
            // Counted before the wait, so a test can see a lookup that is still held.
            ++lookups;
            _open.wait();
            if (host != "good") {
                return false;
            }
            address.sin_family = AF_INET;
            inet_pton(AF_INET, "10.1.2.3", &address.sin_addr);
            return true;
        };
    }
    // A promise takes its value once, so a second call would throw. From the first call on,
    // lookups pass without waiting.
    void open() { _opener.set_value(); }

    std::atomic<int> lookups{0};

private:
    std::promise<void> _opener;
    // Initialized from _opener, which must therefore be declared before it. The shared future lets
    // several lookups wait on the same opening.
    std::shared_future<void> _open = _opener.get_future().share();
};

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 250 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
}

}  // namespace

TEST(Dns, AnswersAndFailuresAreKeptForTheirLifetime) {
    ScriptedResolver scripted;
    // Must come before the calls below, because get_domain_ip waits for its lookup and would
    // otherwise block for good.
    scripted.open();
    DnsCache cache(scripted.resolver());
    for (const char* host : {"good", "bad"}) {
        const std::string want = std::string(host) == "good" ? "10.1.2.3" : "";
        const int before = scripted.lookups.load();
        EXPECT_EQ(cache.get_domain_ip(host, 60), want);
        // Answered from the cache, also for "bad", whose failure is stored like an answer. The
        // lifetime is given with each call, so -1 further down makes the same entry count as
        // expired.
        EXPECT_EQ(cache.get_domain_ip(host, 60), want);
        EXPECT_EQ(scripted.lookups.load(), before + 1) << host;
        // Past its lifetime the answer is looked up again.
        EXPECT_EQ(cache.get_domain_ip(host, -1), want);
        EXPECT_EQ(scripted.lookups.load(), before + 2) << host;
    }
}

TEST(Dns, CachedLookupsNeverWaitForTheResolver) {
    ScriptedResolver scripted;
    DnsCache cache(scripted.resolver());
    // The resolver holds its lookup: the answer is "" for now, and one lookup runs however often
    // the host is asked for.
    EXPECT_EQ(cache.cached_domain_ip("good", 60), "");
    EXPECT_EQ(cache.cached_domain_ip("good", 60), "");
    EXPECT_TRUE(eventually([&] { return scripted.lookups.load() == 1; }));
    scripted.open();
    EXPECT_TRUE(eventually([&] { return cache.cached_domain_ip("good", 60) == "10.1.2.3"; }));
    // The repeated polling was served by the one lookup that had been held.
    EXPECT_EQ(scripted.lookups.load(), 1);
    // Past its lifetime the old answer is given while a new lookup runs.
    EXPECT_EQ(cache.cached_domain_ip("good", -1), "10.1.2.3");
    EXPECT_TRUE(eventually([&] { return scripted.lookups.load() == 2; }));
    // A failure is kept too.
    EXPECT_EQ(cache.cached_domain_ip("bad", 60), "");
    EXPECT_TRUE(eventually([&] { return scripted.lookups.load() == 3; }));
    // The third lookup is counted before its result is stored, so this leaves time for the failure
    // to reach the cache before it is asked for again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cache.cached_domain_ip("bad", 60), "");
    EXPECT_EQ(scripted.lookups.load(), 3);
}
