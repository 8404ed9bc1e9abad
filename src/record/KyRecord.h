#pragma once
// The record-archive manager: keeps the archive below recorder_directory (start-up check, retention by
// age and disk use), answers archive queries, VOD playlists and MP4 downloads, and holds the archive's
// platform and storage settings in two JSON files of the configuration directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <gflags/gflags.h>
#include <google/protobuf/stubs/callback.h>

#include "common/RecorderNotify.h"
#include "common/SStatus.h"
#include "common/TimerManager.h"
#include "ky_record.pb.h"

namespace rpc {
class Controller;
}

DECLARE_string(recorder_directory);
DECLARE_int32(storage_remove_interval_s);
DECLARE_double(storage_threshold);
DECLARE_int32(storage_save_days);
DECLARE_string(storage_remove_period);

class KyRecord : public RecorderNotify, public TimerBase {
public:
    // State of the retention check; one instance is shared by every manager of the process.
    struct RetentionState {
        std::mutex mutex;  // guards the two fields below
        bool started = false;
        std::chrono::steady_clock::time_point last_removal_check;
        std::atomic<bool> removal_running{false};
        std::atomic<uint64_t> refusals{0};
    };

    // What the retention check reads of the world; tests replace it.
    struct Environment {
        std::function<std::chrono::steady_clock::time_point()> steady_now;
        std::function<int()> local_hour;  // 0..23
        std::function<int(const std::string& dir, long& size_mb, long& used_mb)> disk_usage;
        std::shared_ptr<RetentionState> retention;
        // The process's clocks, `directory_disk_usage` and the process-wide retention state.
        static Environment process();
    };

    KyRecord();
    explicit KyRecord(Environment env);
    ~KyRecord() override;
    KyRecord(const KyRecord&) = delete;
    KyRecord& operator=(const KyRecord&) = delete;

    SStatus init();
    // Unregisters the timer and waits for a removal task of this manager to end.
    void release();

    SStatus on_record_notify(const std::string& device_id, const std::string& channel_id, int32_t stream,
                             const std::string& detail) override;
    void on_timer() override;

    void add_untracked(const std::string& name);
    void remove_untracked(const std::string& name);
    std::string pop_untracked();

    // Archive queries.
    void query_record(const ky::record::QueryRecordRequest* request, ky::record::QueryRecordResponse* response);
    void query_record_date(const ky::record::QueryRecordRequest* request,
                           ky::record::QueryRecordDateResponse* response);
    void get_storage_info(ky::record::StorageInfoResponse* response);

    // HTTP handlers: a VOD playlist or an MP4 file of a device channel's archive over a time range.
    void _play_record(rpc::Controller* cntl, google::protobuf::Closure* done);
    void _download_record(rpc::Controller* cntl, google::protobuf::Closure* done);

    // Platform identity and storage rules.
    void update_platform(const ky::record::PlatformOpRequest* request, ky::record::PlatformOpResponse* response);
    void query_platform(const ky::record::PlatformOpRequest* request, ky::record::PlatformOpResponse* response);
    void update_storage_config(const ky::record::StorageCfgOpRequest* request,
                               ky::record::StorageCfgOpResponse* response);
    void query_storage_config(const ky::record::StorageCfgOpRequest* request,
                              ky::record::StorageCfgOpResponse* response);

    // "20240101083005" -> "2024-01-01 08:30:05"; "" when six numbers cannot be read.
    static std::string compact_to_datetime(const std::string& compact);
    // The validator of storage_remove_period: empty, or fields of "0".."24" between "-".
    static bool valid_remove_period(const std::string& period);
    // Whether removals may run at `hour` under a period such as "23-4" (empty: always).
    static bool removal_window_allows(const std::string& period, int hour);

    // The settings files and the flags behind them.
    SStatus _load_platform(ky::record::PlatformInfo* info);
    SStatus _load_storage_config(ky::record::StorageCfg* config);
    SStatus _save_platform(const ky::record::PlatformInfo& info);
    SStatus _save_storage_config(const ky::record::StorageCfg& config);
    SStatus _apply_platform(const ky::record::PlatformInfo& info);
    SStatus _apply_storage_config(const ky::record::StorageCfg& config);

    // The retention check and its removal step (-1: oldest dates until below the threshold; n > 0:
    // dates older than n days).
    void _remove_old_record();
    void _remove_records(int days);

private:
    enum class Purpose { kPlay, kDownload };

    void _scan_record_directory();
    // Front part of both HTTP handlers: true when the query found records to serve; otherwise the
    // error reply is written.
    bool _query_range(rpc::Controller* cntl, ky::record::QueryRecordRequest* request,
                      ky::record::QueryRecordResponse* response, time_t max_range);
    using RangeTask = void (*)(rpc::Controller* cntl, const ky::record::QueryRecordRequest& request,
                               const ky::record::QueryRecordResponse& response, google::protobuf::Closure* done);
    // Checks the request and queries the range (refused beyond max_range seconds); on records, hands
    // them to the task on a task of its own, which holds `slot` until it ends.
    void _serve_range(rpc::Controller* cntl, google::protobuf::Closure* done, RangeTask task, time_t max_range,
                      std::shared_ptr<void> slot);
    // The playback and download tasks; they use no manager state, so they may outlive it.
    static void _build_vod_playlist(rpc::Controller* cntl, const ky::record::QueryRecordRequest& request,
                                    const ky::record::QueryRecordResponse& response, google::protobuf::Closure* done);
    static void _merge_ts_to_mp4(rpc::Controller* cntl, const ky::record::QueryRecordRequest& request,
                                 const ky::record::QueryRecordResponse& response, google::protobuf::Closure* done);

    Environment _env;
    std::mutex mutex;
    std::list<std::string> untracked;
    bool _registered = false;

    std::mutex _task_mutex;
    std::condition_variable _task_done;
    bool _task_running = false;  // a removal task of this manager
};
