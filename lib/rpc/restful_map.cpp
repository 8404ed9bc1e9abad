/*
 * Maps URL paths to integer targets, using patterns that are exact or hold one *.
 * ParseRestfulMappings splits configuration text into path and method pairs, Add files a pattern
 * as exact or wildcard, and Match tries the exact ones first, then the wildcards from longest to
 * shortest prefix. Add and Match both run paths through NormalizePath, so they compare in the same
 * form.
 */
#include "rpc/restful_map.h"

#include <algorithm>
#include <cctype>

namespace rpc {

namespace {

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool valid_pattern(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    size_t star = p.find('*');
    if (star == std::string::npos) return true;
    if (p.find('*', star + 1) != std::string::npos) return false;
    return p[star - 1] == '/';
}

}  // namespace

std::string NormalizePath(const std::string& path) {
    // Starting with a slash makes a leading one in path redundant: a//b/ becomes /a/b, and an
    // empty path becomes /.
    std::string out = "/";
    for (char c : path) {
        if (c == '/' && out.back() == '/') continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool ParseRestfulMappings(const std::string& text, std::vector<RestfulMapping>* out, std::string* error) {
    out->clear();
    size_t pos = 0;
    // With <=, an empty text or a trailing comma still yields one last empty entry: the first is
    // an error, the second ends the list.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string entry = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (entry.empty()) {
            if (comma == text.size() && !out->empty()) break;  // a trailing comma
            *error = "empty mapping entry";
            return false;
        }
        size_t arrow = entry.find("=>");
        if (arrow == std::string::npos) {
            *error = "no \"=>\" in \"" + entry + "\"";
            return false;
        }
        std::string path = trim(entry.substr(0, arrow));
        std::string method = trim(entry.substr(arrow + 2));
        if (method.empty() || method.find_first_of(" \t/=>") != std::string::npos) {
            *error = "bad method in \"" + entry + "\"";
            return false;
        }
        if (!valid_pattern(path) || path.find_first_of(" \t") != std::string::npos) {
            *error = "bad path in \"" + entry + "\"";
            return false;
        }
        out->push_back({NormalizePath(path), method});
    }
    return true;
}

bool RestfulMap::Add(const std::string& pattern, int target) {
    if (!valid_pattern(pattern)) return false;
    std::string p = NormalizePath(pattern);
    size_t star = p.find('*');
    if (star == std::string::npos) return exact_.emplace(p, target).second;
    Wildcard w{p.substr(0, star == 1 ? 1 : star - 1), p.substr(star + 1), target};
    for (const Wildcard& e : wildcard_) {
        if (e.prefix == w.prefix && e.postfix == w.postfix) return false;
    }
    wildcard_.push_back(w);
    std::stable_sort(wildcard_.begin(), wildcard_.end(), [](const Wildcard& a, const Wildcard& b) {
        if (a.prefix.size() != b.prefix.size()) return a.prefix.size() > b.prefix.size();
        return a.postfix.size() > b.postfix.size();
    });
    return true;
}

int RestfulMap::Match(const std::string& raw_path, std::string* unresolved) const {
    std::string path = NormalizePath(raw_path);
    auto it = exact_.find(path);
    if (it != exact_.end()) {
        if (unresolved) unresolved->clear();
        return it->second;
    }
    for (const Wildcard& w : wildcard_) {
        std::string rest;
        if (w.prefix == "/") {
            rest = path.substr(1);
        } else if (path == w.prefix) {
            rest.clear();
        } else if (path.compare(0, w.prefix.size(), w.prefix) == 0 && path[w.prefix.size()] == '/') {
            rest = path.substr(w.prefix.size() + 1);
        } else {
            continue;
        }
        if (!w.postfix.empty()) {
            // "/a/*/b": what follows the "*" part must end the path
            if (rest.size() < w.postfix.size() ||
                rest.compare(rest.size() - w.postfix.size(), w.postfix.size(), w.postfix) != 0) {
                continue;
            }
            rest.resize(rest.size() - w.postfix.size());
        }
        if (unresolved) *unresolved = rest;
        return w.target;
    }
    // -1 stands for no match, so it cannot serve as a target; unresolved keeps its old content.
    return -1;
}

}  // namespace rpc
