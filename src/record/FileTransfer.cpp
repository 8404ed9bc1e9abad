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

    const auto idle_limit = std::chrono::seconds(FLAGS_idle_timeout_sec);
    std::vector<char> buffer(kPieceSize);
    bool broken = false;
    // the idle clock runs while no byte leaves, however long a piece takes to leave
    uint64_t sent = body->SentBytes();
    auto last_progress = std::chrono::steady_clock::now();
    while (!stopped->load() && !broken) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            broken = n < 0;
            break;
        }
        while (body->Write(buffer.data(), static_cast<size_t>(n)) != 0) {
            if (errno != rpc::EOVERCROWDED) {
                stopped->store(true);
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (body->SentBytes() != sent) {
                sent = body->SentBytes();
                last_progress = now;
            } else if (FLAGS_idle_timeout_sec > 0 && now - last_progress >= idle_limit) {
                broken = true;  // the client has taken nothing for too long
                break;
            }
            // Retry once the connection took some of the queue, 10 ms at the latest.
            body->WaitForRoom(static_cast<size_t>(n), kRetrySleepUs);
        }
    }
    if (broken) {
        body->Abort();
    }
}
