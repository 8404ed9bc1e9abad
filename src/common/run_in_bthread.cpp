/*
 * Wraps a callable for rpc::start_background so that its exceptions end in the log, and logs a
 * start failure before handing the code back to the caller.
 */
#include "common/run_in_bthread.h"

#include <exception>
#include <utility>

#include <glog/logging.h>

#include "rpc/base/bthread.h"

int run_in_bthread(std::function<void()> fn) {
    int rc = rpc::start_background([fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            LOG(ERROR) << "background task failed: " << e.what();
        } catch (...) {
            LOG(ERROR) << "background task failed";
        }
    });
    if (rc != 0) {
        LOG(ERROR) << "start background task fail, ret: " << rc;
    }
    return rc;
}
