#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

// Named process-wide values that can be listed: passive statuses (read through a function when
// listed) and adders. A variable is listed under "prefix_name" from expose until it is destroyed.
namespace rpc {

class Variable {
public:
    virtual ~Variable();
    // 0, or -1 when the name is taken or empty.
    int expose(const std::string& prefix, const std::string& name);
    void hide();
    const std::string& name() const { return name_; }
    virtual std::string get_description() const = 0;

    // "name : value" lines of every exposed variable, in name order.
    static std::string list_exposed();
    // Value text of one exposed variable; false when none has that name.
    static bool describe_exposed(const std::string& name, std::string* value);

private:
    std::string name_;
};

template <typename T>
class PassiveStatus : public Variable {
public:
    explicit PassiveStatus(std::function<T()> getter) : getter_(std::move(getter)) {}
    PassiveStatus(const std::string& prefix, const std::string& name, std::function<T()> getter)
        : getter_(std::move(getter)) {
        expose(prefix, name);
    }
    ~PassiveStatus() override { hide(); }
    T get_value() const { return getter_(); }
    std::string get_description() const override {
        std::ostringstream os;
        os << get_value();
        return os.str();
    }

private:
    std::function<T()> getter_;
};

template <typename T>
class Adder : public Variable {
public:
    Adder() = default;
    Adder(const std::string& prefix, const std::string& name) { expose(prefix, name); }
    ~Adder() override { hide(); }
    Adder& operator<<(T v) {
        value_.fetch_add(v, std::memory_order_relaxed);
        return *this;
    }
    T get_value() const { return value_.load(std::memory_order_relaxed); }
    std::string get_description() const override {
        std::ostringstream os;
        os << get_value();
        return os.str();
    }

private:
    std::atomic<T> value_{};
};

}  // namespace rpc
