/*
 * Copies the error code and text of an SStatus into a protobuf response context. The named setters
 * know their message type at compile time and go through set_fields, whose flag picks the field
 * spelling; ky_set_error instead passes the context as a plain Message to set_context, which tells
 * the types apart itself.
 */
#pragma once

#include <glog/logging.h>
#include <google/protobuf/message.h>

#include "common/SStatus.h"
#include "common/error_code.h"

namespace ky_response_detail {

// Fills whichever of the four response-context messages ctx is; other messages stay unchanged.
void set_context(google::protobuf::Message* ctx, const SStatus& status);

template <bool ShortNames, typename Context>
void set_fields(Context* ctx, const SStatus& status) {
    CHECK(ctx != nullptr);
    // The branch not taken is discarded at instantiation, so Context needs only one pair of
    // setters, errcode and errmsg or err_code and err_msg. A plain if would not compile for either
    // kind of message.
    if constexpr (ShortNames) {
        ctx->set_errcode(status.error());
        ctx->set_errmsg(error_message_for(status.error(), status.message()));
    } else {
        ctx->set_err_code(status.error());
        ctx->set_err_msg(error_message_for(status.error(), status.message()));
    }
}

}  // namespace ky_response_detail

// Any of lumenfold.ky.ResponseContext, qv.ResponseContext, ky.record.ResponseContext and
// ky.media.ResponseContext.
template <typename Context>
void ky_set_error(Context* ctx, const SStatus& status) {
    CHECK(ctx != nullptr);
    ky_response_detail::set_context(ctx, status);
}

// lumenfold.ky.ResponseContext
template <typename Context>
void ky_set_ky_error(Context* ctx, const SStatus& status) {
    ky_response_detail::set_fields<false>(ctx, status);
}

// qv.ResponseContext
template <typename Context>
void ky_set_qv_error(Context* ctx, const SStatus& status) {
    ky_response_detail::set_fields<false>(ctx, status);
}

// ky.record.ResponseContext
template <typename Context>
void ky_set_ky_record_error(Context* ctx, const SStatus& status) {
    ky_response_detail::set_fields<true>(ctx, status);
}

// ky.media.ResponseContext
template <typename Context>
void ky_set_ky_media_error(Context* ctx, const SStatus& status) {
    ky_response_detail::set_fields<true>(ctx, status);
}
