/*
 * Holds a result code and its text, where ok() looks at the code alone. Moving takes the text and
 * leaves the source with its code but an empty message.
 */
#include "common/SStatus.h"

#include <utility>

SStatus::SStatus() : _code(0), _message("ok") {}

SStatus::SStatus(int32_t code, std::string message) : _code(code), _message(std::move(message)) {}

SStatus::SStatus(SStatus&& other) noexcept : _code(other._code), _message(std::move(other._message)) {
    other._message.clear();
}

SStatus& SStatus::operator=(SStatus&& other) noexcept {
    // Without this check a self-move would clear the message just assigned.
    if (this != &other) {
        _code = other._code;
        _message = std::move(other._message);
        other._message.clear();
    }
    return *this;
}

SStatus::~SStatus() = default;

bool SStatus::ok() const { return _code == 0; }

int32_t SStatus::error() const { return _code; }

std::string SStatus::message() const { return _message; }

void SStatus::swap(SStatus& other) noexcept {
    std::swap(_code, other._code);
    _message.swap(other._message);
}
