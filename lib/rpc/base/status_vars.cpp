/*
 * Keeps a process-wide map from full name to variable, guarded by one mutex. expose and hide add
 * and remove entries, and the two listing functions call get_description while holding that mutex,
 * so a getter that exposes, hides or lists variables would deadlock. The map holds plain pointers
 * and owns nothing.
 */
#include "rpc/base/status_vars.h"

namespace rpc {

namespace {
struct Registry {
    std::mutex mu;
    std::map<std::string, Variable*> vars;
};
Registry& registry() {
    // Never deleted, so variables destroyed during process exit can still call hide().
    static Registry* r = new Registry;
    return *r;
}
}  // namespace

Variable::~Variable() = default;

int Variable::expose(const std::string& prefix, const std::string& name) {
    std::string full = prefix.empty() ? name : (name.empty() ? prefix : prefix + "_" + name);
    if (full.empty()) return -1;
    // The old name is given up first, so a clash leaves the variable unlisted.
    hide();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.vars.emplace(full, this).second) return -1;
    name_ = full;
    return 0;
}

void Variable::hide() {
    if (name_.empty()) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.vars.find(name_);
    if (it != r.vars.end() && it->second == this) r.vars.erase(it);
    name_.clear();
}

std::string Variable::list_exposed() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    std::string out;
    for (const auto& [name, var] : r.vars) out += name + " : " + var->get_description() + "\n";
    return out;
}

bool Variable::describe_exposed(const std::string& name, std::string* value) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.vars.find(name);
    if (it == r.vars.end()) return false;
    *value = it->second->get_description();
    return true;
}

}  // namespace rpc
