/*
 * Keeps header parameters as name/value pairs in a vector, so encode writes them in the order
 * parse or set added them. Lookups go through find, a linear scan that ignores case, while a
 * stored name keeps the spelling it came with. parse appends to what is already held and returns
 * the unread tail, so the caller can carry on behind the parameters.
 */
#pragma once
// Ordered ";name=value" parameters with case-insensitive names.
#include <utility>
#include <vector>

#include "sip/Data.h"

namespace sip {

class Params {
 public:
  bool exists(std::string_view name) const { return find(name) != nullptr; }
  // Value of the parameter, empty when absent or valueless.
  Data get(std::string_view name) const {
    auto* p = find(name);
    return p ? p->second : Data();
  }
  void set(std::string_view name, std::string_view value) {
    // A match is overwritten in place, so its position and spelling stay; a new name goes to the
    // end.
    if (auto* p = find(name)) p->second = Data(value);
    else items_.emplace_back(Data(name), Data(value));
  }
  void remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& p) { return isEqualNoCase(p.first, name); });
  }
  const std::vector<std::pair<Data, Data>>& items() const { return items_; }
  void encode(Data& out) const {
    for (auto& [n, v] : items_) {
      out += ';';
      out += n;
      if (!v.empty()) {
        out += '=';
        out += v;
      }
    }
  }
  // Parses ";a=b;c" from the text, stopping at any char in stop. Returns the rest.
  std::string_view parse(std::string_view s, std::string_view stop = "") {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && s.front() == ';') {
      s.remove_prefix(1);
      size_t i = 0;
      bool quoted = false;
      // Between double quotes neither ';' nor a stop character ends the item, so ;a="x;y";b gives
      // a and b. The quotes stay in the value.
      while (i < s.size() && (quoted || (s[i] != ';' && stop.find(s[i]) == std::string_view::npos))) {
        if (s[i] == '"') quoted = !quoted;
        ++i;
      }
      std::string_view item = trim(s.substr(0, i));
      s.remove_prefix(i);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) items_.emplace_back(Data(item), Data());
      else items_.emplace_back(Data(trim(item.substr(0, eq))), Data(trim(item.substr(eq + 1))));
      // Reached by text such as ";;" or ";=x".
      if (items_.back().first.empty()) throw ParseException("empty parameter name");
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    }
    return s;
  }

 private:
  const std::pair<Data, Data>* find(std::string_view n) const {
    for (auto& p : items_)
      if (isEqualNoCase(p.first, n)) return &p;
    return nullptr;
  }
  std::pair<Data, Data>* find(std::string_view n) {
    for (auto& p : items_)
      if (isEqualNoCase(p.first, n)) return &p;
    return nullptr;
  }
  std::vector<std::pair<Data, Data>> items_;
};

}  // namespace sip
