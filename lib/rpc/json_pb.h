#pragma once

#include <google/protobuf/message.h>

#include <string>

// Protobuf messages as JSON text and back.
namespace rpc {

struct Pb2JsonOptions {
    bool pretty_json = false;
    // Scalar fields holding their default (0, "", false, first enum value) are printed.
    bool always_print_primitive_fields = false;
    // Repeated fields without entries are printed as [].
    bool jsonify_empty_array = false;
    // Enums by name (by number when false or when the number has no name).
    bool enum_by_name = true;
};

// Field names as declared; unset messages omitted; bytes in base64; maps as objects;
// 64-bit integers as numbers. Returns false (with `error`) only for a message it cannot walk.
bool ProtoMessageToJson(const google::protobuf::Message& message, std::string* json,
                        const Pb2JsonOptions& options = Pb2JsonOptions(), std::string* error = nullptr);

// Parses JSON into `message` (cleared first): unknown keys ignored, enums by name or number,
// 64-bit integers as numbers or texts, bytes in base64. Returns false with `error` on bad input.
bool JsonToProtoMessage(const std::string& json, google::protobuf::Message* message,
                        std::string* error = nullptr);

}  // namespace rpc
