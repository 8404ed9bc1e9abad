#pragma once
// The command line of the peers: "--name value" pairs, --help, and leaving with the usage text.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace gbdevice {

class CommandLine {
public:
    CommandLine(const char *program, const char *usage) : _program(program), _usage(usage) {}

    // Prints "<program>: msg" and the usage to standard error and exits with 2.
    [[noreturn]] void fail(const std::string &msg) const {
        fprintf(stderr, "%s: %s\n%s", _program, msg.c_str(), _usage);
        exit(2);
    }

    // Hands each "--name value" pair of argv to take, in order; --help or -h prints the usage to
    // standard output and exits with 0, a name without a value fails.
    void parse(int argc, char **argv,
               const std::function<void(const std::string &name, const std::string &value)> &take) const {
        for (int i = 1; i < argc; ++i) {
            std::string name = argv[i];
            if (name == "--help" || name == "-h") {
                fputs(_usage, stdout);
                exit(0);
            }
            if (i + 1 >= argc) fail("missing value for " + name);
            take(name, argv[++i]);
        }
    }

private:
    const char *_program;
    const char *_usage;
};

}  // namespace gbdevice
