#pragma once

#include <map>
#include <string>
#include <vector>

namespace rpc {

// One "PATH => Method" entry of a mapping text.
struct RestfulMapping {
    std::string path;    // normalised; may hold one "*" right after a "/"
    std::string method;  // method name as declared in the service
};

// Splits a mapping text ("PATH => Method, ..."). Returns false with `error` on a bad entry.
bool ParseRestfulMappings(const std::string& text, std::vector<RestfulMapping>* out,
                          std::string* error);

// "//a//b/" -> "/a/b"; "" -> "/".
std::string NormalizePath(const std::string& path);

// Route table from URL paths to a target (an index chosen by the caller).
class RestfulMap {
public:
    // Adds a normalised pattern; false when the same pattern is there already or it is malformed.
    bool Add(const std::string& pattern, int target);
    // Exact patterns first, then wildcard patterns by longest prefix. -1 when nothing matches.
    int Match(const std::string& path, std::string* unresolved) const;
    bool empty() const { return exact_.empty() && wildcard_.empty(); }

private:
    struct Wildcard {
        std::string prefix;   // before "/*", normalised, without the trailing "/"
        std::string postfix;  // after "*"
        int target;
    };
    std::map<std::string, int> exact_;
    std::vector<Wildcard> wildcard_;  // kept sorted: longer prefix first, then longer postfix
};

}  // namespace rpc
