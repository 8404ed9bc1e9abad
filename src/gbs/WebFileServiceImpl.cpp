/*
 * Answers an HTTP request for a static file by mapping the unresolved part of the URL onto
 * html_dir and sending the whole file as the reply body. An empty path or "test" is redirected to
 * an index page; other paths are checked, opened, checked again and read into memory. Failures
 * become short text replies with 404 or 500. The closure guard runs the completion on each way
 * out, so the reply must be complete before the method returns.
 */
#include "gbs/WebFileServiceImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "common/utils.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"

DEFINE_string(html_dir, "html", "test api html document directory");

namespace {

const char* const kContentTypes[][2] = {
    {"txt", "text/plain"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/htm"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {"js", "application/x-javascript"},
};

void reply_text(rpc::Controller* cntl, int status, const char* body) {
    cntl->http_response().set_status_code(status);
    cntl->response_attachment().append(body);
}

}  // namespace

std::string WebFileServiceImpl::content_type(const std::string& path) {
    size_t dot = path.rfind('.');
    // A dot followed by a slash belongs to a directory name, so "a.d/readme" counts as having no
    // extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return "application/misc";
    }
    const std::string extension = path.substr(dot + 1);
    for (const auto& entry : kContentTypes) {
        if (iequals(extension, entry[0])) {
            return entry[1];
        }
    }
    return "application/misc";
}

void WebFileServiceImpl::default_method(google::protobuf::RpcController* controller, const qv::web::HttpRequest*,
                                        qv::web::HttpResponse*, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<rpc::Controller*>(controller);
    const std::string& relative = cntl->http_request().unresolved_path();
    if (relative.empty() || relative == "test") {
        std::string location = cntl->http_request().uri().path();
        // "/web" becomes "/web/index.html" and "/web/test" becomes "/web/test/index.html".
        if (location.empty() || location.back() != '/') {
            location += "/";
        }
        cntl->http_response().set_status_code(302);
        cntl->http_response().SetHeader("Location", location + "index.html");
        return;
    }
    if (!is_contained_path(relative)) {
        return reply_text(cntl, 404, "Not Found");
    }
    const std::string root = FLAGS_html_dir.empty() ? "." : FLAGS_html_dir;
    const std::string path = root + (root.back() == '/' ? "" : "/") + relative;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        return reply_text(cntl, 404, "Not Found");
    }
    // Non-blocking, so that a file swapped for a FIFO after the check cannot hold the worker.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return reply_text(cntl, 404, "INTERNAL ERROR");
    }
    // The path may name another file by now, so type and size are taken from the descriptor that
    // is really read.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return reply_text(cntl, 404, "Not Found");
    }
    cntl->http_response().set_content_type(content_type(path));
    // The allocation and the append can throw as well as a failed read; catching here lets the
    // descriptor be closed and the caller get a 500.
    try {
        std::vector<char> buffer(static_cast<size_t>(opened.st_size));
        size_t got = 0;
        // read may return fewer bytes than asked, so the loop goes on until the size seen by fstat
        // is reached; bytes added to the file later are not sent.
        while (got < buffer.size()) {
            ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::system_error(errno, std::generic_category());
            }
            if (n == 0) {
                break;  // the file shrank since: only what was read goes out
            }
            got += static_cast<size_t>(n);
        }
        cntl->response_attachment().append(buffer.data(), got);
    } catch (const std::exception&) {
        cntl->response_attachment().clear();
        reply_text(cntl, 500, "INTERNAL ERROR");
    }
    close(fd);
}
