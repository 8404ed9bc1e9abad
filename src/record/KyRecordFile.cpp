/*
 * Serves archive files over HTTP: the path left after the service's prefix is looked up below the
 * recorder directory and the file is streamed back. The entry method starts a background task and
 * returns at once; the task sets the headers, checks the path, opens the file and sends it. The
 * closure that finishes the request belongs to that task once it has started, and to the entry
 * method if the start fails. A path that is refused, cannot be opened or is neither a regular file
 * nor a directory gets a 404.
 */
#include "record/KyRecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "record/FileTransfer.h"
#include "record/KyRecord.h"
#include "rpc/base/files.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"

namespace {

void transfer(rpc::Controller* cntl, google::protobuf::Closure* done) {
    // Runs `done` on the early returns below; send_file_body receives the guard itself, because
    // the reply may still be in progress then.
    rpc::ClosureGuard guard(done);
    rpc::HttpHeader& reply = cntl->http_response();
    const std::string& relative = cntl->http_request().unresolved_path();
    const bool playlist = ends_with(relative, ".m3u8");
    reply.SetHeader("Access-Control-Allow-Origin", "*");
    // Playlists grow while their recording runs; segments never change.
    reply.SetHeader("Cache-Control", playlist ? "no-cache" : "max-age=86400");
    // The path comes straight from the URL, so it is checked before being joined to the root.
    if (FLAGS_recorder_directory.empty() || !is_contained_path(relative)) {
        reply.set_status_code(404);
        return;
    }
    const std::string path = rpc::FilePath(FLAGS_recorder_directory).Append(relative).value();
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reply.set_status_code(404);
        return;
    }
    struct stat st {};
    // The check uses the open descriptor, not the path, so it describes the very file that is sent
    // even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        reply.set_status_code(404);
        return;
    }
    if (S_ISDIR(st.st_mode)) {  // nothing to read: an empty 200
        close(fd);
        return;
    }
    if (playlist) {
        reply.set_content_type("application/vnd.apple.mpegurl");
    } else if (ends_with(relative, ".ts")) {
        reply.set_content_type("video/mp2t");
    }
    if (cntl->http_request().method() != rpc::HTTP_METHOD_HEAD) {
        send_file_body(cntl, &guard, fd);
    } else {
        cntl->CreateProgressiveAttachment(rpc::WAIT_FOR_STOP);  // headers of the streamed reply, no body
    }
    close(fd);
}

}  // namespace

std::string KyRecordFile::mapping(const std::string& prefix) { return prefix + "/* => default_method"; }

void KyRecordFile::default_method(google::protobuf::RpcController* controller, const ky::file::HttpRequest*,
                                  ky::file::HttpResponse*, google::protobuf::Closure* done) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    // The task outlives this call, so the lambda copies both pointers. When the start fails the
    // lambda never runs, and `done` has to be run here or the client would wait without a reply.
    if (run_in_bthread([cntl, done] { transfer(cntl, done); }) != 0) {
        rpc::ClosureGuard guard(done);
        cntl->http_response().set_status_code(503);
    }
}
