/*
 * Puts the segments and playlists that KyMaker decides on into files below one path prefix. For
 * each segment the base class calls onOpenSegment, onSegmentData per chunk, onFlushLastSegment and
 * then onWriteHls, and _info describes that segment from opening to the closing notice. Segment
 * files are created exclusively, while playlists are written aside and renamed into place. All
 * makers in the process share a locked set of claimed playlist paths, in which each holds at most
 * one.
 */
#include "mediakit/Record/KyMakerImp.h"

#include "mediakit/Common/config.h"
#include "mediakit/Server/ServerConfig.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <system_error>

using namespace toolkit;

namespace mediakit {

namespace {

std::string errorText(int err) { return std::system_category().message(err); }

// Playlists that running makers have claimed and may not have written yet, by path.
std::mutex g_claimed_mtx;
// Call with g_claimed_mtx held, and keep it while the returned set is in use.
std::set<std::string> &claimedPlaylists() {
    static std::set<std::string> paths;
    return paths;
}

bool broadcastRecordTs() {
    static CachedSetting<bool> value(Hls::kBroadcastRecordTs);
    return value.get();
}

uint32_t deleteDelaySec() {
    static CachedSetting<uint32_t> value(Hls::kDeleteDelaySec);
    return value.get();
}

}  // namespace

KyMakerImp::KyMakerImp(const std::string &path_prefix, const std::string &params, uint32_t bufSize, float seg_duration,
                       uint32_t seg_number, bool seg_keep)
    : KyMaker(seg_duration, seg_number, seg_keep, 1200),
      _buf_size(bufSize),
      _params(params),
      _path_prefix(path_prefix) {
    _poller = EventPollerPool::Instance().getPoller(true);
    if (_buf_size) {
        // The array deleter is given explicitly so that the buffer is released with delete[].
        _file_buf.reset(new char[_buf_size], std::default_delete<char[]>());
    }
    _info.folder = _path_prefix;
}

KyMakerImp::~KyMakerImp() {
    try {
        // Has to run in this destructor: closing a segment calls the virtual hooks, which no
        // longer reach this class once the base destructor runs. An exception must not leave a
        // destructor, hence the catch.
        clearCache(false);
    } catch (const std::exception &ex) {
        WarnL << ex.what();
    }
    closeFile();
    std::lock_guard<std::mutex> lck(g_claimed_mtx);
    // Without this the path would stay claimed for the life of the process. A maker that never
    // claimed one holds an empty string, which is not in the set.
    claimedPlaylists().erase(_held_playlist);
}

void KyMakerImp::setMediaSource(const std::string &vhost, const std::string &app, const std::string &stream) {
    _info.vhost = vhost;
    _info.app = app;
    _info.stream = stream;
}

void KyMakerImp::clearCache(bool immediately) {
    // Also for makers that keep their files: the last segment is listed before anything else is
    // decided.
    closeSegment();
    if (!isRolling() || keepsFiles()) {
        return;
    }
    clear();
    closeFile();
    _segment_file_paths.clear();
    auto delay = deleteDelaySec();
    if (!delay || immediately) {
        // Removes the whole prefix, not single segments, so a rolling maker must not share its
        // prefix.
        File::delete_file(_path_prefix);
        return;
    }
    // The path is captured by value, since the task may run after this maker is gone.
    _poller->doDelayTask(uint64_t(delay) * 1000, [path = _path_prefix]() {
        File::delete_file(path);
        return uint64_t(0);
    });
}

FILE *KyMakerImp::makeFile(const std::string &path, bool exclusive, int &err) {
    File::create_path(path.substr(0, path.rfind('/') + 1));
    // With O_EXCL the test for an existing file and its creation are one step, so two recorders
    // cannot both get the same name. Otherwise an existing file is emptied.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    FILE *fp = fdopen(fd, "wb");
    if (!fp) {
        // Saved before close, which may change errno.
        err = errno;
        ::close(fd);
    }
    return fp;
}

void KyMakerImp::closeFile() {
    if (!_file) {
        return;
    }
    // Flushing first shows write errors that were still buffered; the first error is the one
    // reported. fclose gives up the stream even when it fails, so _file is cleared in either case.
    bool ok = fflush(_file) == 0;
    int err = errno;
    if (fclose(_file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    _file = nullptr;
    if (!ok) {
        writeFailed(_info.file_path, err);
    }
}

void KyMakerImp::writeFailed(const std::string &path, int err) {
    // One warning per segment: a full disk would otherwise log at every chunk. onOpenSegment
    // resets the flag.
    if (!_write_failed) {
        _write_failed = true;
        WarnL << "write file failed," << path << " " << errorText(err);
    }
}

std::string KyMakerImp::onOpenSegment(uint64_t index) {
    // Must precede the changes to _info, whose path names the old file in a warning, and the
    // setvbuf below, which hands the same buffer to the new file.
    closeFile();
    _write_failed = false;
    auto local = cutTime();
    auto name = segmentName(local, index);
    auto wanted = name;
    auto path = _path_prefix + "/" + name;
    int err = 0;
    // an earlier recorder's file of the same second and index stays: take the next free second
    for (int tries = 0; tries < 86400; ++tries) {
        _file = makeFile(path, true, err);
        // Only a taken name is worth another try; a missing permission would fail for every second
        // alike. If 10/59-59_7.ts exists, 11/00-00_7.ts is next.
        if (_file || err != EEXIST) {
            break;
        }
        local = nextSecondOfDay(local);
        name = segmentName(local, index);
        path = _path_prefix + "/" + name;
    }
    if (name != wanted) {
        WarnL << "segment " << _path_prefix << "/" << wanted << " exists, writing " << name;
    }
    if (_file && _file_buf) {
        // Valid only before the first write to the stream; the buffer has to outlive the open
        // file.
        setvbuf(_file, _file_buf.get(), _IOFBF, _buf_size);
    }
    if (isRolling()) {
        // The path is remembered because the index alone does not give it: the name also holds the
        // time of the cut.
        _segment_file_paths[index] = path;
    }
    _info.start_time = time(nullptr);
    _info.file_name = name;
    _info.file_path = path;
    _info.url = _info.app + "/" + _info.stream + "/" + name;
    if (!_file) {
        WarnL << "create file failed," << path << " " << errorText(err);
    }
    // Only the playlist entry carries the parameters; the file and _info use the plain name.
    return _params.empty() ? name : name + "?" + _params;
}

void KyMakerImp::onRemoveSegment(uint64_t index) {
    auto it = _segment_file_paths.find(index);
    if (it == _segment_file_paths.end()) {
        return;
    }
    File::delete_file(it->second);
    _segment_file_paths.erase(it);
}

void KyMakerImp::onSegmentData(const char *data, size_t len) {
    // Written as one block, so a partial write returns 0 and counts as failed. If the file could
    // not be created the data is dropped, while the base class goes on cutting.
    if (_file && fwrite(data, len, 1, _file) != 1) {
        writeFailed(_info.file_path, errno);
    }
}

void KyMakerImp::onFlushLastSegment(uint64_t duration_ms) {
    // Closing first puts the buffered bytes on disk, so the size read below is the full one.
    closeFile();
    if (!broadcastRecordTs()) {
        return;
    }
    _info.time_len = float(duration_ms) / 1000;
    _info.file_size = File::fileSize(_info.file_path);
    NoticeCenter::Instance().emitEvent(kBroadcastRecordTs, static_cast<const RecordInfo &>(_info));
}

void KyMakerImp::onWriteHls(const std::string &text, const std::string &name, float duration) {
    auto path = _path_prefix + "/" + name;
    auto slash = path.rfind('/');
    // readers see the old playlist or the new one whole, never a part
    auto tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
    int err = 0;
    // Not exclusive: a temporary file left by an interrupted write is overwritten.
    FILE *fp = makeFile(tmp, false, err);
    if (!fp) {
        WarnL << "create hls file failed," << path << " " << errorText(err);
        return;
    }
    bool ok = fwrite(text.data(), text.size(), 1, fp) == 1;
    err = errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        WarnL << "write file failed," << tmp << " " << errorText(err);
        ::unlink(tmp.c_str());
        return;
    }
    // Whole seconds, cut off: 1199.96 is stored as "1199".
    auto seconds = std::to_string(int32_t(std::min<double>(duration, INT32_MAX)));
    // Set before the rename, so the playlist appears with its duration. A file system without user
    // attributes costs one warning per maker, and the playlist is still published.
    if (setxattr(tmp.c_str(), "user.duration", seconds.data(), seconds.size(), 0) != 0 && !_xattr_failed) {
        _xattr_failed = true;
        WarnL << "set attribute user.duration failed," << path << " " << errorText(errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        WarnL << "write file failed," << path << " " << errorText(errno);
        ::unlink(tmp.c_str());
    }
}

bool KyMakerImp::claimPlaylistName(const std::string &name) {
    auto path = _path_prefix + "/" + name;
    // The file test finds playlists already on disk; the set covers those of running makers, whose
    // file first appears when a segment closes.
    if (File::fileExist(path)) {
        return false;
    }
    std::lock_guard<std::mutex> lck(g_claimed_mtx);
    auto &claimed = claimedPlaylists();
    if (!claimed.insert(path).second) {
        return false;
    }
    // The old claim is given up only once the new one is secured. Its playlist has normally been
    // written by then, so the file test guards that name.
    claimed.erase(_held_playlist);
    _held_playlist = path;
    return true;
}

}  // namespace mediakit
