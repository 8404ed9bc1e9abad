#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "qv_gbs_media.pb.h"

// What the stand-in received and how it answers, shared by its services.
class PlatformSim {
public:
    // How to answer one method: a failed call, a context error code, a delay.
    struct Behaviour {
        bool rpc_fail = false;
        int err_code = 0;
        int delay_ms = 0;
    };

    explicit PlatformSim(std::vector<std::pair<std::string, std::string>> items) : _items(std::move(items)) {}

    // Records the request and returns how to answer it.
    Behaviour receive(const std::string& method, const google::protobuf::Message& request);
    void set_behaviour(const std::string& method, const Behaviour& behaviour);
    void reset();
    // [{"method": ..., "request": {...}}, ...] in arrival order.
    std::string requests_json() const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return _items; }

    // The status the GB service answers for a push's reports (0: the reported one).
    void set_push_answer(const std::string& stream_id, int status);
    int push_answer(const std::string& stream_id) const;
    // The record list QueryRecord answers with.
    void set_records(const qv::media::QueryRecordResponse& records);
    qv::media::QueryRecordResponse records() const;

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, std::string>> _items;
    std::vector<std::pair<std::string, std::string>> _received;
    std::map<std::string, Behaviour> _behaviours;
    std::map<std::string, int> _push_answers;
    qv::media::QueryRecordResponse _records;
};
