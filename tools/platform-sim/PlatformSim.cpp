/*
 * Keeps, under one mutex, the requests received and the answers set for them. receive() logs a
 * request as JSON and looks up how its method should be answered; the setters change later
 * answers, and requests_json() returns the log in arrival order. The item list is left alone by
 * reset().
 */
#include "PlatformSim.h"

#include "rpc/json_pb.h"

PlatformSim::Behaviour PlatformSim::receive(const std::string& method, const google::protobuf::Message& request) {
    rpc::Pb2JsonOptions options;
    // Without this, fields at their default value would be absent from the log.
    options.always_print_primitive_fields = true;
    std::string json;
    rpc::ProtoMessageToJson(request, &json, options);
    std::lock_guard<std::mutex> lock(_mutex);
    _received.emplace_back(method, json);
    auto it = _behaviours.find(method);
    // A method nobody configured gets a plain success without delay. The lookup does not use a
    // behaviour up: it holds until replaced or reset.
    return it == _behaviours.end() ? Behaviour() : it->second;
}

void PlatformSim::set_behaviour(const std::string& method, const Behaviour& behaviour) {
    std::lock_guard<std::mutex> lock(_mutex);
    _behaviours[method] = behaviour;
}

void PlatformSim::reset() {
    std::lock_guard<std::mutex> lock(_mutex);
    _received.clear();
    _behaviours.clear();
    _push_answers.clear();
    _records.Clear();
}

void PlatformSim::set_push_answer(const std::string& stream_id, int status) {
    std::lock_guard<std::mutex> lock(_mutex);
    _push_answers[stream_id] = status;
}

int PlatformSim::push_answer(const std::string& stream_id) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _push_answers.find(stream_id);
    return it == _push_answers.end() ? 0 : it->second;
}

void PlatformSim::set_records(const qv::media::QueryRecordResponse& records) {
    std::lock_guard<std::mutex> lock(_mutex);
    _records = records;
}

qv::media::QueryRecordResponse PlatformSim::records() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
}

std::string PlatformSim::requests_json() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string out = "[";
    for (size_t i = 0; i < _received.size(); ++i) {
        out += i == 0 ? "" : ",";
        // The stored request is already JSON and goes in unquoted; an empty log gives [].
        out += "{\"method\":\"" + _received[i].first + "\",\"request\":" + _received[i].second + "}";
    }
    return out + "]";
}
