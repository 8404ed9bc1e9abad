// The record-archive manager: start-up, retention and its settings files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "config/flags.h"
#include "record/ArchiveLayout.h"
#include "record/KyRecord.h"
#include "support/files.h"
#include "support/node/log_capture.h"
#include "rpc/json_pb.h"

namespace fs = std::filesystem;

namespace {

// Points the configuration and record flags into a temporary directory and restores them
// afterwards. No manager is made here, so that a test can change flags and files before init()
// reads them.
class KyRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Just the path is set, without a closing slash. init() creates the directory and adds the
        // slash, as the first test checks.
        FLAGS_config = dir_.path() + "/config";
        FLAGS_recorder_directory = dir_.path() + "/root";
        fs::create_directories(FLAGS_recorder_directory);
    }

    // Empties the manager's list: an empty name marks the end, so a second call returns nothing.
    // The set drops order and duplicates, which is why the queue order is tested by separate pops.
    std::set<std::string> untracked(KyRecord& manager) {
        std::set<std::string> names;
        for (std::string name = manager.pop_untracked(); !name.empty(); name = manager.pop_untracked()) {
            names.insert(name);
        }
        return names;
    }

    gflags::FlagSaver saver_;
    test_support::TempDir dir_;
};

TEST_F(KyRecordTest, InitCleansOnlyStrayArchiveFilesAndTracksStreamDirectories) {
    const std::string root = FLAGS_recorder_directory;
    for (const char* name : {"stray.ts", "old.m3u8", ".10-00-00.m3u8.tmp"})
        test_support::write_text(root + "/" + name, "x");
    test_support::write_text(root + "/notes.txt", "keep");
    // This playlist has an extension that is cleaned in the root, but it lies inside a stream
    // directory and has to survive.
    test_support::write_text(root + "/d_c_0/2024-01-01/10-00-00.m3u8", "#EXTM3U\n");
    fs::create_directories(root + "/d_c");
    // The dangling link has a cleaned extension too, yet it is neither a regular file nor a
    // directory, so it stays.
    ASSERT_EQ(0, symlink("/nonexistent", (root + "/link.ts").c_str()));
    test_support::LogCapture log;
    KyRecord manager;
    ASSERT_TRUE(manager.init().ok());
    EXPECT_FALSE(fs::exists(root + "/stray.ts"));
    EXPECT_FALSE(fs::exists(root + "/old.m3u8"));
    EXPECT_FALSE(fs::exists(root + "/.10-00-00.m3u8.tmp"));
    EXPECT_TRUE(fs::exists(root + "/notes.txt"));
    EXPECT_TRUE(fs::is_symlink(root + "/link.ts"));
    EXPECT_TRUE(fs::exists(root + "/d_c_0/2024-01-01/10-00-00.m3u8"));
    EXPECT_EQ((std::set<std::string>{"d_c_0", "d_c"}), untracked(manager));
    EXPECT_EQ(1u, log.count("delete file from record directory, name: " + root + "/stray.ts"));
    EXPECT_EQ(1u, log.count("add directory to untracked list, name: d_c_0"));
    EXPECT_EQ(1u, log.count("keep file in record directory, name: " + root + "/notes.txt"));
    // A first start without settings files is normal and must not be logged as an error.
    EXPECT_EQ(0u, log.count("config not exists"));
    EXPECT_TRUE(fs::is_directory(FLAGS_config));
    // init() changes the flag itself, since other code builds file paths as FLAGS_config + name
    // with no separator.
    EXPECT_EQ('/', FLAGS_config.back());

    manager.add_untracked("a");
    manager.add_untracked("b");
    manager.add_untracked("a");
    // Duplicates are kept and a removal takes out one entry: after a, b, a and one removal of a,
    // the pops give b, then a, then the empty end mark.
    manager.remove_untracked("a");
    EXPECT_EQ("b", manager.pop_untracked());
    EXPECT_EQ("a", manager.pop_untracked());
    EXPECT_EQ("", manager.pop_untracked());
    EXPECT_TRUE(manager.on_record_notify("d", "c", 0, "").ok());
}

TEST_F(KyRecordTest, InitScansNothingForAnEmptyRootOrTheFileSystemRoot) {
    // init() deletes stray archive files from the root it scans, so an unset root or the top of
    // the file system must be passed over. "//" shows that a plain comparison with "/" is not
    // enough. Start-up still succeeds.
    for (const char* root : {"", "/", "//"}) {
        FLAGS_recorder_directory = root;
        KyRecord manager;
        ASSERT_TRUE(manager.init().ok()) << root;
        EXPECT_TRUE(untracked(manager).empty()) << root;
    }
}

TEST_F(KyRecordTest, InitFailsWhenTheConfigDirectoryCannotBeMade) {
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // whatever the user's rights are.
    test_support::write_text(dir_.path() + "/plain", "file");
    FLAGS_config = dir_.path() + "/plain/config";
    KyRecord manager;
    testing::internal::CaptureStderr();
    SStatus status = manager.init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, status.error());
    EXPECT_EQ("create config directory fail", status.message());
    // The path is printed with its closing slash, so the slash is added before the directory is
    // created.
    EXPECT_NE(std::string::npos, err.find("create config data fail, path: " + dir_.path() + "/plain/config/")) << err;
}

TEST_F(KyRecordTest, InitAppliesTheSettingsFilesAndGoesOnPastBadOnes) {
    test_support::write_text(FLAGS_config + "/record-config.json", R"({"save_days": 7, "remove_period": "1-5"})");
    test_support::write_text(FLAGS_config + "/record-platform.json", R"({"sid": "from-file"})");
    FLAGS_sid = "given";  // a service id on the command line keeps the platform file unread
    {
        KyRecord manager;
        ASSERT_TRUE(manager.init().ok());
    }
    EXPECT_EQ(7, FLAGS_storage_save_days);
    EXPECT_EQ("1-5", FLAGS_storage_remove_period);
    EXPECT_EQ("given", FLAGS_sid);

    FLAGS_sid = "";
    FLAGS_config_addr = "";
    // The first init() has already added a slash to FLAGS_config. The doubled slash here still
    // names the same file, while the log text below joins flag and name directly.
    test_support::write_text(FLAGS_config + "/record-config.json", "{bad json");
    test_support::LogCapture log;
    KyRecord manager;
    ASSERT_TRUE(manager.init().ok());
    // The broken storage file did not stop start-up or the reading of the platform file that
    // follows, now that no service id is given.
    EXPECT_EQ("from-file", FLAGS_sid);
    EXPECT_EQ(1u, log.count("parse storage config json fail, file path: " + FLAGS_config + "record-config.json" +
                            ", content: {bad json"));
}

TEST(KyRecordWindow, PeriodsAllowTheirHours) {
    // The start hour is included and the end hour is not. A start after the end wraps past
    // midnight: 23-4 allows 23 and 3 but not 4. Equal hours, a lone number and an empty period
    // allow the whole day, and a missing start counts as 0, so -5 allows hours 0 to 4.
    struct Case {
        const char* period;
        int hour;
        bool allowed;
    } cases[] = {
        {"23-4", 23, true}, {"23-4", 3, true},   {"23-4", 4, false}, {"23-4", 12, false}, {"8-18", 8, true},
        {"8-18", 17, true}, {"8-18", 18, false}, {"8-18", 7, false}, {"5-5", 0, true},    {"5-5", 13, true},
        {"7", 3, true},     {"7", 20, true},     {"", 11, true},     {"-5", 0, true},     {"-5", 4, true},
        {"-5", 5, false},   {"-5", 23, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, KyRecord::removal_window_allows(c.period, c.hour)) << c.period << " at " << c.hour;
    }
}

// A manager whose clocks and disk use the test sets; the disk use can be held while a removal runs.
class RetentionTest : public KyRecordTest {
protected:
    void SetUp() override {
        // The base goes first because it sets the root that the disk callback compares with.
        KyRecordTest::SetUp();
        KyRecord::Environment env;
        // Time moves when a test sets now_s_, so minutes of waiting cost nothing. The values are
        // atomic because a removal task may read them on another thread.
        env.steady_now = [this] { return start_ + std::chrono::seconds(now_s_.load()); };
        env.local_hour = [this] { return hour_.load(); };
        env.disk_usage = [this](const std::string& dir, long& size_mb, long& used_mb) {
            EXPECT_EQ(FLAGS_recorder_directory, dir);
            std::unique_lock<std::mutex> lock(mutex_);
            // The call is counted before it can block, so a test can see from disk_calls() that
            // the task has arrived here and is held.
            int call = ++disk_calls_;
            // Waiting gives up the mutex, which lets disk_calls() and release_disk() run while a
            // call is held.
            cond_.wait(lock, [this, call] { return !hold_disk_ || call < hold_from_call_; });
            // With a size of 100, the used figure reads as a percentage.
            size_mb = 100;
            // This runs with mutex_ held, so a used_mb_fn_ must not call disk_calls() or
            // release_disk().
            used_mb = used_mb_fn_ ? used_mb_fn_() : 50;
            return disk_fails_ ? 1 : 0;
        };
        // A new state object for every test, so that nothing in it carries over from one test to
        // the next.
        env.retention = std::make_shared<KyRecord::RetentionState>();
        manager_ = std::make_unique<KyRecord>(env);
    }
    void TearDown() override {
        // A failed assertion can leave a removal task held in the disk callback. It must be let go
        // before the manager and the mutex it waits on are destroyed.
        release_disk();
        manager_.reset();
    }

    int disk_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disk_calls_;
    }
    void release_disk() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_disk_ = false;
        cond_.notify_all();
    }
    // Ticks at a time, then waits for a removal task it started.
    void tick_at(int seconds) {
        now_s_ = seconds;
        manager_->on_timer();
    }
    // release() returns once the running removal has ended, as the last retention test checks. The
    // manager still takes ticks afterwards, and the threshold test relies on that.
    void wait_removal() { manager_->release(); }

    // A date directory of `days` days ago in a stream directory.
    std::string date_dir(const std::string& stream, int days) {
        return FLAGS_recorder_directory + "/" + stream + "/" + archive::date_plus_days(time(nullptr), -days);
    }

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<int> now_s_{0};
    std::atomic<int> hour_{12};
    std::mutex mutex_;
    std::condition_variable cond_;
    int disk_calls_ = 0;
    bool hold_disk_ = false;
    int hold_from_call_ = 0;  // calls before this one pass even while the disk is held
    bool disk_fails_ = false;
    std::function<long()> used_mb_fn_;
    std::unique_ptr<KyRecord> manager_;
};

TEST_F(RetentionTest, FirstCheckWaitsTwoMinutesThenEveryInterval) {
    // Zero save days switch the age rule off, so old dates give no reason for a removal.
    FLAGS_storage_save_days = 0;
    FLAGS_storage_remove_interval_s = 60;
    struct Step {
        int at_s;
        // The first check comes two minutes plus one interval after the start: 120 + 60 = 180. The
        // next one is due at 240, so 239 is still too early, and the late tick at 305 makes up for
        // the one due at 300.
        int disk_calls;  // after the tick
    } steps[] = {{0, 0}, {120, 0}, {179, 0}, {180, 1}, {200, 1}, {239, 1}, {240, 2}, {305, 3}};
    for (const Step& s : steps) {
        tick_at(s.at_s);
        EXPECT_EQ(s.disk_calls, disk_calls()) << "at " << s.at_s << " s";
    }
    disk_fails_ = true;  // a failed disk read still counts as the interval's check
    test_support::LogCapture log;
    tick_at(365);
    EXPECT_EQ(1u, log.count("timer remove old record fail, stat directory info fail"));
    tick_at(366);
    // The total is the three calls from the table plus the failed one at 365; the tick at 366 does
    // not try again.
    EXPECT_EQ(4, disk_calls());
}

TEST_F(RetentionTest, WindowRefusalsAreLoggedRarelyAndRetriedEveryTick) {
    // The fixture's clock says 12, which lies outside 3-4 until the test changes it.
    FLAGS_storage_remove_period = "3-4";
    test_support::LogCapture log;
    tick_at(0);
    for (int s = 180; s < 200; ++s) tick_at(s);
    // The window is tested before the disk is read, so the twenty refused ticks cost no disk call.
    EXPECT_EQ(0, disk_calls());
    EXPECT_EQ(1u, log.count("record delete can't be executed, only time [3-4) can be execute"));
    hour_ = 3;
    tick_at(200);  // the refusals left the last check where it was
    EXPECT_EQ(1, disk_calls());
}

TEST_F(RetentionTest, RemovesDatesOlderThanTheSaveDays) {
    FLAGS_storage_save_days = 30;
    for (int days : {0, 1, 29, 30, 31, 400}) fs::create_directories(date_dir("d_c_0", days));
    fs::create_directories(date_dir("x_y", 45));
    fs::create_directories(FLAGS_recorder_directory + "/d_c_0/notes");
    // A file with an old date for a name: the age rule takes directories, so both this file and
    // the undated notes directory must stay.
    test_support::write_text(FLAGS_recorder_directory + "/d_c_0/" + archive::date_plus_days(time(nullptr), -50),
                             "not a directory");
    test_support::LogCapture log;
    tick_at(0);
    tick_at(180);
    // The removal runs in its own task, so the directories can be checked only after it has ended.
    wait_removal();
    // The limit itself is kept: with 30 save days, the directory from 30 days ago stays and the
    // one from 31 days ago goes.
    for (int days : {0, 1, 29, 30}) EXPECT_TRUE(fs::exists(date_dir("d_c_0", days))) << days;
    for (int days : {31, 400}) EXPECT_FALSE(fs::exists(date_dir("d_c_0", days))) << days;
    EXPECT_FALSE(fs::exists(date_dir("x_y", 45)));
    EXPECT_TRUE(fs::exists(FLAGS_recorder_directory + "/d_c_0/notes"));
    EXPECT_TRUE(fs::exists(date_dir("d_c_0", 50)));
    EXPECT_EQ(1u, log.count("remove record directory, path: " + date_dir("x_y", 45)));
}

TEST_F(RetentionTest, OverThresholdRemovesOldestDatesUntilBelowNeverToday) {
    // The limit is 55 of 100 MB. Five date directories make 30 + 50 = 80. Removing both 40-day
    // ones leaves 60, still over, and removing the 10-day one leaves 50, so the removal stops
    // before yesterday's.
    FLAGS_storage_threshold = 0.55;
    FLAGS_storage_save_days = 0;
    for (int days : {0, 1, 10, 40}) fs::create_directories(date_dir("d_c_0", days));
    fs::create_directories(date_dir("x_y", 40));
    // 10 MiB per date directory left (today's included) on top of 30 MiB.
    used_mb_fn_ = [this] {
        long n = 0;
        for (const char* stream : {"d_c_0", "x_y"}) {
            for (const std::string& d : archive::subdirectories(FLAGS_recorder_directory + "/" + stream))
                n += !d.empty();
        }
        return 30 + 10 * n;
    };
    tick_at(0);
    tick_at(180);
    wait_removal();
    EXPECT_FALSE(fs::exists(date_dir("d_c_0", 40)));
    EXPECT_FALSE(fs::exists(date_dir("x_y", 40)));
    EXPECT_FALSE(fs::exists(date_dir("d_c_0", 10)));  // 60 MiB was still over
    EXPECT_TRUE(fs::exists(date_dir("d_c_0", 1)));    // 50 MiB is below
    EXPECT_TRUE(fs::exists(date_dir("d_c_0", 0)));

    // Only today left and still over: today's directory stays.
    fs::remove_all(date_dir("d_c_0", 1));
    // The reading no longer falls when something is deleted, so the removal has to stop because it
    // has nothing left that it may take, not because it got below the limit.
    used_mb_fn_ = [] { return 99L; };
    tick_at(240);
    wait_removal();
    EXPECT_TRUE(fs::exists(date_dir("d_c_0", 0)));

    // A threshold of 0 switches the disk rule off.
    FLAGS_storage_threshold = 0;
    // At 99 percent this five-day-old directory would go if the rule were on.
    fs::create_directories(date_dir("d_c_0", 5));
    tick_at(300);
    wait_removal();
    EXPECT_TRUE(fs::exists(date_dir("d_c_0", 5)));
}

TEST_F(RetentionTest, OneRemovalTaskAtATimeAndReleaseWaitsForIt) {
    FLAGS_storage_threshold = 0.5;
    used_mb_fn_ = [] { return 90L; };
    fs::create_directories(date_dir("d_c_0", 3));
    tick_at(0);
    {
        // The disk callback reads these fields under mutex_, so they are written under it as well.
        std::lock_guard<std::mutex> lock(mutex_);
        hold_disk_ = true;
        hold_from_call_ = 2;  // the timer's check passes, the removal task's first read waits
    }
    tick_at(180);
    // Waits up to five seconds for the second disk call, which comes from the removal task on its
    // own thread and means that it is now held.
    for (int i = 0; i < 500 && disk_calls() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(2, disk_calls());
    // 400 is well past the next check, so the running removal is the reason for the unchanged
    // count.
    tick_at(400);  // skipped: a removal is running
    EXPECT_EQ(2, disk_calls());
    std::atomic<bool> released{false};
    // release() blocks while the task is held, so it needs its own thread; this one has to stay
    // free to let the task go.
    std::thread releaser([&] {
        manager_->release();
        released = true;
    });
    // Gives a release() that does not wait the time to return and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(released.load());  // still waiting for the task
    release_disk();
    releaser.join();
    // The directory is already gone once release() has returned, so the task was allowed to finish
    // its work and was not dropped.
    EXPECT_FALSE(fs::exists(date_dir("d_c_0", 3)));
}

// Tests updates, queries and file access directly, without init(), so no settings file is applied
// beforehand. manager_ is built before SetUp sets the flags, so its methods must read FLAGS_config
// when they are called.
class SettingsTest : public KyRecordTest {
protected:
    void SetUp() override {
        KyRecordTest::SetUp();
        // Creates the directory and leaves the closing slash on FLAGS_config that saved() and the
        // tests count on.
        ASSERT_TRUE(prepare_config_directory());
    }
    ky::record::StorageCfgOpResponse update_storage(const std::string& json) {
        ky::record::StorageCfgOpRequest request;
        // Fields missing from the JSON stay at their protobuf defaults, zero or empty.
        EXPECT_TRUE(rpc::JsonToProtoMessage(json, request.mutable_config()));
        ky::record::StorageCfgOpResponse response;
        manager_.update_storage_config(&request, &response);
        return response;
    }
    std::string saved(const char* name) { return test_support::read_text(FLAGS_config + name); }

    KyRecord manager_;
};

TEST_F(SettingsTest, StorageUpdatesApplyAllOrNothingAndSaveTheRecord) {
    FLAGS_storage_threshold = 0.98;
    FLAGS_storage_save_days = 180;
    FLAGS_storage_remove_interval_s = 60;
    FLAGS_storage_remove_period = "";
    // The rows run in order and each starts from the flags the last one left. A threshold of 1.5
    // or an interval of 0 is passed over while the rest applies. The bad period 25-1 fails the
    // whole update, so the last row expects the third row's flags, and its valid 0.5 and 9 are not
    // taken.
    struct Case {
        std::string config;
        int errcode;
        double threshold;
        int save_days;
        std::string period;
        int interval;
        bool saved;
    } cases[] = {
        {R"({"threshold":1.5,"save_days":30})", 0, 0.98, 30, "", 60, true},
        {R"({"threshold":0.95,"save_days":30,"remove_interval_s":0})", 0, 0.95, 30, "", 60, true},
        {R"({"threshold":0.95,"save_days":0,"remove_period":"23-4","remove_interval_s":30})", 0, 0.95, 0, "23-4", 30,
         true},
        {R"({"threshold":0.5,"save_days":9,"remove_period":"25-1","remove_interval_s":10})", 2, 0.95, 0, "23-4", 30,
         false},
    };
    for (const Case& c : cases) {
        // Deleting the file first makes its presence proof that this very update saved it.
        std::remove((FLAGS_config + "record-config.json").c_str());
        ky::record::StorageCfgOpResponse response = update_storage(c.config);
        EXPECT_EQ(c.errcode, response.context().errcode()) << c.config;
        EXPECT_EQ(c.errcode == 0 ? "成功" : "操作失败", response.context().errmsg()) << c.config;
        EXPECT_DOUBLE_EQ(c.threshold, FLAGS_storage_threshold) << c.config;
        EXPECT_EQ(c.save_days, FLAGS_storage_save_days) << c.config;
        EXPECT_EQ(c.period, FLAGS_storage_remove_period) << c.config;
        EXPECT_EQ(c.interval, FLAGS_storage_remove_interval_s) << c.config;
        EXPECT_EQ(c.saved, fs::exists(FLAGS_config + "record-config.json")) << c.config;
        EXPECT_EQ(c.saved, response.has_config()) << c.config;
    }
    // The file holds the record as given, every field, and reads back.
    update_storage(R"({"threshold":1.5,"save_days":30})");
    std::string text = saved("record-config.json");
    // remove_period was not in the request, so finding it shows that unset fields are written too.
    EXPECT_NE(std::string::npos, text.find("\"remove_period\"")) << text;
    EXPECT_NE(std::string::npos, text.find('\n')) << text;
    ky::record::StorageCfg back;
    ASSERT_TRUE(manager_._load_storage_config(&back).ok());
    // The file keeps 1.5 as it was sent, although the flag refused it and stays at 0.95.
    EXPECT_DOUBLE_EQ(1.5, back.threshold());
    EXPECT_EQ(30, back.save_days());
    // Nothing but the finished file may remain, so a temporary file used for writing would show up
    // here.
    for (const auto& entry : fs::directory_iterator(FLAGS_config)) {
        EXPECT_TRUE(entry.path().filename() == "record-config.json") << "left behind: " << entry.path();
    }

    ky::record::StorageCfgOpRequest query;
    ky::record::StorageCfgOpResponse current;
    manager_.query_storage_config(&query, &current);
    EXPECT_FALSE(current.has_context());
    // A query answers from the live flags, not from the file: 0.95 here against the saved 1.5.
    EXPECT_DOUBLE_EQ(FLAGS_storage_threshold, current.config().threshold());
    EXPECT_EQ(30, current.config().save_days());
    EXPECT_EQ("", current.config().remove_period());  // the last update gave an empty period
    EXPECT_EQ(30, current.config().remove_interval_s());
}

TEST_F(SettingsTest, PlatformUpdateNeedsReloadableFlags) {
    FLAGS_sid = "old";
    FLAGS_config_timeout_ms = 1000;
    ky::record::PlatformOpRequest request;
    ky::record::PlatformOpResponse response;
    request.mutable_info()->set_sid("new");
    // This flag cannot be changed while running, so asking for 2000 fails the whole update: the
    // sid is not applied either and no file is written.
    request.mutable_info()->set_config_timeout_ms(2000);
    manager_.update_platform(&request, &response);
    EXPECT_EQ(2, response.context().errcode());
    EXPECT_EQ("old", FLAGS_sid);
    EXPECT_EQ(1000, FLAGS_config_timeout_ms);
    EXPECT_FALSE(fs::exists(FLAGS_config + "record-platform.json"));

    // Zero counts as "not given", so the fixed flag no longer stands in the way and the other two
    // fields apply.
    request.mutable_info()->set_config_timeout_ms(0);
    request.mutable_info()->set_config_addr("10.0.0.1:1");
    manager_.update_platform(&request, &response);
    EXPECT_EQ(0, response.context().errcode());
    EXPECT_EQ("new", FLAGS_sid);
    EXPECT_EQ("10.0.0.1:1", FLAGS_config_addr);
    EXPECT_FALSE(response.has_info());
    ky::record::PlatformInfo back;
    ASSERT_TRUE(manager_._load_platform(&back).ok());
    EXPECT_EQ("new", back.sid());

    ky::record::PlatformOpResponse current;
    manager_.query_platform(&request, &current);
    EXPECT_EQ("new", current.info().sid());
    // Still the flag's own 1000, not the 0 from the request that was just saved.
    EXPECT_EQ(1000, current.info().config_timeout_ms());
    EXPECT_EQ(FLAGS_config_connect_timeout_ms, current.info().config_connect_timeout_ms());
    EXPECT_EQ("成功", current.context().errmsg());
}

TEST_F(SettingsTest, FileErrorsHaveTheirTexts) {
    ky::record::StorageCfg config;
    SStatus missing = manager_._load_storage_config(&config);
    EXPECT_EQ("config not exists", missing.message());
    // Valid JSON with the wrong type, a number for a text field, has to fail like broken JSON.
    test_support::write_text(FLAGS_config + "record-platform.json", R"({"sid": 5})");
    ky::record::PlatformInfo info;
    test_support::LogCapture log;
    EXPECT_EQ("parse config json fail.", manager_._load_platform(&info).message());
    EXPECT_EQ(1u, log.count("parse record platform config json fail, file path: " + FLAGS_config +
                            "record-platform.json, content: {\"sid\": 5}"));
    // This directory does not exist and saving does not create it, so the write fails.
    FLAGS_config = dir_.path() + "/gone/";
    EXPECT_EQ("write config fail.", manager_._save_storage_config(config).message());
    EXPECT_EQ(1u, log.count("write storage config file fail, file path: " + FLAGS_config + "record-config.json"));
}

}  // namespace
