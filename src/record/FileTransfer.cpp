#include "record/FileTransfer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "config/flags.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc/progressive_attachment.h"

namespace {

constexpr size_t kPieceSize = 1024 * 1024;
constexpr int64_t kRetrySleepUs = 10 * 1000;

}  // namespace

void send_file_body(rpc::Controller* cntl, rpc::ClosureGuard* guard, int fd) {
    std::shared_ptr<rpc::ProgressiveAttachment> body = cntl->CreateProgressiveAttachment(rpc::WAIT_FOR_STOP);
    guard->reset(nullptr);  // status and headers leave now; cntl is gone with the call
    // Shared with the stop notification, which may run after this function returned.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    body->NotifyOnStopped([stopped] { stopped->store(true); });

    // the idle clock runs while no byte leaves, however long a piece takes to leave
    const auto idle_limit = std::chrono::seconds(FLAGS_idle_timeout_sec);
    uint64_t sent = body->SentBytes();
    auto last_progress = std::chrono::steady_clock::now();
    auto idle = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (body->SentBytes() != sent) {
            sent = body->SentBytes();
            last_progress = now;
        }
        return FLAGS_idle_timeout_sec > 0 && now - last_progress >= idle_limit;
    };

    std::vector<char> buffer(kPieceSize);
    bool broken = false;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    while (offset >= 0 && !stopped->load() && !broken) {
        // The read finds the end and brings the piece into memory here, not on the connection's
        // thread, which then sends it straight from the file.
        ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            broken = n < 0;
            break;
        }
        while (body->WriteFile(fd, offset, static_cast<size_t>(n)) != 0) {
            if (errno != rpc::EOVERCROWDED || idle()) {
                broken = true;  // the connection is gone, or the client has taken nothing for too long
                break;
            }
            // Retry once the connection took some of the queue, 10 ms at the latest.
            body->WaitForRoom(static_cast<size_t>(n), kRetrySleepUs);
        }
        offset += n;
    }
    if (broken || offset < 0) {
        body->Abort();
    }
    // The connection lets go of the file's pieces once they left or the transfer ended; the caller
    // may close fd and remove the file after that. One that takes nothing is not waited for.
    while (!body->WaitForSent(kRetrySleepUs)) {
        if (idle()) {
            body->Abort();
            break;
        }
    }
}
