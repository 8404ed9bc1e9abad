/*
 * Writes a status into the response context of a protobuf reply. Reflection lets one function
 * serve several message types whose code and text fields have different names.
 */
#include "common/ky_response.h"

#include <array>

#include <google/protobuf/descriptor.h>

namespace ky_response_detail {

void set_context(google::protobuf::Message* ctx, const SStatus& status) {
    struct Kind {
        const char* type;
        const char* code;
        const char* message;
    };
    // Matched by full type name, package included. A new context type needs a row here, with an
    // int32 code field and a string text field; a type not listed is left untouched.
    static constexpr std::array<Kind, 4> kinds = {{
        {"lumenfold.ky.ResponseContext", "err_code", "err_msg"},
        {"qv.ResponseContext", "err_code", "err_msg"},
        {"ky.record.ResponseContext", "errcode", "errmsg"},
        {"ky.media.ResponseContext", "errcode", "errmsg"},
    }};
    const auto* descriptor = ctx->GetDescriptor();
    for (const auto& kind : kinds) {
        if (descriptor->full_name() != kind.type) {
            continue;
        }
        const auto* code = descriptor->FindFieldByName(kind.code);
        const auto* message = descriptor->FindFieldByName(kind.message);
        // Both fields are looked up before either is written, so a context is never half filled.
        if (code == nullptr || message == nullptr) {
            return;
        }
        const auto* reflection = ctx->GetReflection();
        reflection->SetInt32(ctx, code, status.error());
        reflection->SetString(ctx, message, error_message_for(status.error(), status.message()));
        return;
    }
}

}  // namespace ky_response_detail
