#pragma once

#include <cstdint>
#include <string>

// Result of every operation that can fail: code 0 is success, anything else a failure code of the
// error-code table. Movable, never copied.
class SStatus {
public:
    SStatus();
    SStatus(int32_t code, std::string message);
    SStatus(SStatus&& other) noexcept;
    SStatus& operator=(SStatus&& other) noexcept;
    SStatus(const SStatus&) = delete;
    SStatus& operator=(const SStatus&) = delete;
    ~SStatus();

    bool ok() const;
    int32_t error() const;
    std::string message() const;
    void swap(SStatus& other) noexcept;

private:
    int32_t _code;
    std::string _message;
};
