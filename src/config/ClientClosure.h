#pragma once

#include <functional>
#include <utility>

#include <google/protobuf/stubs/callback.h>

#include "rpc/controller.h"

// Completion record of one asynchronous client call: runs its callback, then deletes itself.
template <typename Request, typename Response>
class ClientClosure : public google::protobuf::Closure {
public:
    using Callback = std::function<void(const ClientClosure&)>;

    ClientClosure(const Request& request, Callback callback) : callback(std::move(callback)), request(request) {}

    void Run() override {
        if (callback) {
            callback(*this);
        }
        delete this;
    }

    Callback callback;
    rpc::Controller controller;
    Request request;
    Response response;
};
