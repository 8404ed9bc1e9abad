/*
 * Holds text settings in a map behind a shared mutex and converts them to and from INI text. Reads
 * take the lock shared, and find() and get() return copies; changes take it exclusively. parse()
 * fills a separate map and merges it under the lock at the end, while dump() formats a snapshot
 * with no lock held. Values stay text until a variant conversion reads them, and one that fails
 * gives zero or false instead of an error.
 */
#include "toolkit/Util/mini.h"
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <vector>
#include "toolkit/Util/File.h"

namespace toolkit {

namespace {

std::string trim(const std::string &s) {
    size_t b = 0;
    size_t e = s.size();
    // std::isspace is undefined for negative values other than EOF, which a signed char holds for
    // bytes above 127, hence the cast.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// The leading decimal integer of s (after blanks), if any.
bool leadingInteger(const std::string &s, bool &negative, uint64_t &magnitude) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    // A sign needs a digit right behind it, so "- 5" fails. Text after the digits is ignored:
    // "12ms" gives 12.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
        return false;
    }
    magnitude = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        unsigned digit = s[i] - '0';
        // Tested before multiplying, because the product itself could wrap. With
        // 1844674407370955161 read so far, a next digit 5 still fits (it gives the 64-bit
        // maximum), but 6 lowers the limit to 1844674407370955160 and is refused.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false; // overflow
        }
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

} // namespace

bool variant::asBool() const {
    if (strcasecmp(c_str(), "true") == 0) {
        return true;
    }
    if (strcasecmp(c_str(), "false") == 0) {
        return false;
    }
    // Other text is true only if its leading integer is exactly 1: "1" and "01" are true, "2" and
    // "yes" are false.
    return asSigned(sizeof(int64_t)) == 1;
}

double variant::asDouble() const {
    // strtod does not clear errno on success, so an old ERANGE would turn a good number into 0.
    errno = 0;
    char *end = nullptr;
    double v = strtod(c_str(), &end);
    if (end == c_str() || errno == ERANGE) {
        return 0;
    }
    return v;
}

int64_t variant::asSigned(size_t bytes) const {
    bool negative;
    uint64_t magnitude;
    if (!leadingInteger(*this, negative, magnitude)) {
        return 0;
    }
    // The largest positive value of this width: one byte gives (1 << 7) - 1 = 127. bytes must be
    // at least 1, since 0 would make the shift count wrap.
    uint64_t max_pos = (bytes >= 8) ? uint64_t(std::numeric_limits<int64_t>::max()) : ((uint64_t(1) << (bytes * 8 - 1)) - 1);
    if (negative) {
        // The negative side reaches one further: for one byte "-128" is accepted and "-129" gives
        // 0.
        if (magnitude > max_pos + 1) {
            return 0;
        }
        // The lowest value is built in two steps, because for eight bytes its magnitude, 2^63,
        // does not fit in int64_t.
        return magnitude == max_pos + 1 ? -int64_t(max_pos) - 1 : -int64_t(magnitude);
    }
    return magnitude > max_pos ? 0 : int64_t(magnitude);
}

uint64_t variant::asUnsigned(size_t bytes) const {
    bool negative;
    uint64_t magnitude;
    if (!leadingInteger(*this, negative, magnitude) || negative) {
        return 0;
    }
    // Shifting a 64-bit value by 64 is undefined, so full width is a separate case. Two bytes give
    // 65535, and "65536" then yields 0 instead of being cut down to its low bits.
    uint64_t max = (bytes >= 8) ? std::numeric_limits<uint64_t>::max() : ((uint64_t(1) << (bytes * 8)) - 1);
    return magnitude > max ? 0 : magnitude;
}

mINI_basic::mINI_basic(const mINI_basic &other) : _values(other.snapshot()) {}

mINI_basic &mINI_basic::operator=(const mINI_basic &other) {
    if (this != &other) {
        // The copy is finished and other's lock released before this object's lock is taken, so
        // two objects being assigned to each other on different threads cannot deadlock.
        auto copy = other.snapshot();
        std::unique_lock<std::shared_mutex> lck(_mtx);
        _values = std::move(copy);
    }
    return *this;
}

mINI_basic &mINI_basic::Instance() {
    static mINI_basic instance;
    return instance;
}

std::optional<variant> mINI_basic::find(const std::string &key) const {
    std::shared_lock<std::shared_mutex> lck(_mtx);
    auto it = _values.find(key);
    if (it == _values.end()) {
        return std::nullopt;
    }
    return it->second;
}

variant mINI_basic::get(const std::string &key) const {
    std::shared_lock<std::shared_mutex> lck(_mtx);
    auto it = _values.find(key);
    return it == _values.end() ? variant() : it->second;
}

bool mINI_basic::contains(const std::string &key) const {
    std::shared_lock<std::shared_mutex> lck(_mtx);
    return _values.count(key) != 0;
}

// Returns true only if the key is new or its value differs, so a caller can tell a real change
// from a repeat.
bool mINI_basic::set(const std::string &key, const variant &value) {
    std::unique_lock<std::shared_mutex> lck(_mtx);
    auto it = _values.find(key);
    if (it == _values.end()) {
        _values.emplace(key, value);
        return true;
    }
    if (it->second == value) {
        return false;
    }
    it->second = value;
    return true;
}

void mINI_basic::setDefault(const std::string &key, const variant &value) {
    std::unique_lock<std::shared_mutex> lck(_mtx);
    // emplace leaves an existing entry alone, so a value already set or parsed wins over the
    // default.
    _values.emplace(key, value);
}

bool mINI_basic::erase(const std::string &key) {
    std::unique_lock<std::shared_mutex> lck(_mtx);
    return _values.erase(key) != 0;
}

void mINI_basic::clear() {
    std::unique_lock<std::shared_mutex> lck(_mtx);
    _values.clear();
}

size_t mINI_basic::size() const {
    std::shared_lock<std::shared_mutex> lck(_mtx);
    return _values.size();
}

// fn runs with the shared lock held. It must not call set(), erase() or another changing method on
// this object, which would wait for a lock its own thread holds.
void mINI_basic::for_each(const std::function<void(const std::string &, const variant &)> &fn) const {
    std::shared_lock<std::shared_mutex> lck(_mtx);
    for (auto &pr : _values) {
        fn(pr.first, pr.second);
    }
}

mINI_basic::Map mINI_basic::snapshot() const {
    std::shared_lock<std::shared_mutex> lck(_mtx);
    return _values;
}

// A key below a section is stored as "section.key": "[net]" followed by "port = 80" sets
// "net.port" to "80". Keys that the text does not mention keep their values.
void mINI_basic::parse(const std::string &text) {
    // Parse completely first so a bad file changes nothing.
    Map parsed;
    std::string section;
    std::istringstream in(text);
    std::string line;
    size_t line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        // Trimming also removes the '\r' left by Windows line ends, which would otherwise make the
        // ']' check fail.
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                throw std::invalid_argument("bad section line " + std::to_string(line_no));
            }
            // "[]" gives an empty section, so the keys after it are stored without a prefix again.
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        // Only the first '=' splits the line, so "a=b=c" stores "b=c" under "a".
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            throw std::invalid_argument("bad line " + std::to_string(line_no) + ": no '='");
        }
        auto key = trim(line.substr(0, eq));
        if (key.empty()) {
            throw std::invalid_argument("bad line " + std::to_string(line_no) + ": empty key");
        }
        // If a key occurs twice in the text, the later line wins.
        parsed[section.empty() ? key : section + "." + key] = variant(trim(line.substr(eq + 1)));
    }
    std::unique_lock<std::shared_mutex> lck(_mtx);
    for (auto &pr : parsed) {
        _values[pr.first] = std::move(pr.second);
    }
}

void mINI_basic::parseFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::invalid_argument("can not open file: " + path);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    parse(ss.str());
}

namespace {

bool trimmed(const std::string &text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text.front())) &&
           !std::isspace(static_cast<unsigned char>(text.back()));
}

// parse() would read a line starting with one of these characters as a comment or a section, not
// as a key.
bool startsAsKey(const std::string &text) {
    return trimmed(text) && text[0] != ';' && text[0] != '#' && text[0] != '[';
}

// Where "section.key" can be cut so that "[section]" and "key=value" read back as the same key;
// npos when the key has to be written before any section.
size_t sectionCut(const std::string &full) {
    // Takes the leftmost dot that works. "a.b.c" is cut after "a"; in "a. b.c" the first dot would
    // leave a key with a leading blank, so the cut moves to the second.
    for (size_t dot = full.find('.'); dot != std::string::npos; dot = full.find('.', dot + 1)) {
        auto sec = full.substr(0, dot);
        auto key = full.substr(dot + 1);
        if (trimmed(sec) && startsAsKey(key) && key.find('=') == std::string::npos) {
            return dot;
        }
    }
    return std::string::npos;
}

} // namespace

std::string mINI_basic::dump(const std::string &header, const std::string &footer) const {
    // sectioned holds pointers into this local copy, so it must stay unchanged until the last line
    // is written.
    auto values = snapshot();
    std::string out;
    if (!header.empty()) {
        out += header + "\n";
    }
    // Keys that cannot go below a section come first, before any "[section]" line.
    std::vector<std::pair<size_t, const Map::value_type *>> sectioned;
    for (auto &pr : values) {
        auto cut = sectionCut(pr.first);
        if (cut == std::string::npos) {
            out += pr.first + "=" + pr.second + "\n";
        } else {
            sectioned.emplace_back(cut, &pr);
        }
    }
    std::string section;
    for (auto &[cut, pr] : sectioned) {
        std::string sec = pr->first.substr(0, cut);
        // A cut never leaves an empty section name, so the first sectioned key always writes a
        // heading. A section that turns up again later just gets another one, which parse()
        // accepts.
        if (sec != section) {
            out += "\n[" + sec + "]\n";
            section = sec;
        }
        out += pr->first.substr(cut + 1) + "=" + pr->second + "\n";
    }
    if (!footer.empty()) {
        out += footer + "\n";
    }
    return out;
}

bool mINI_basic::dumpFile(const std::string &path) const {
    if (path.empty()) {
        return false;
    }
    return File::saveFile(dump(), path);
}

} // namespace toolkit
