// Standalone driver for fuzz entry points when libFuzzer is not linked in: replays every file of
// the given corpus folders or files, then a bounded number of seeded random mutations of them.
// FUZZ_ITERATIONS (default 20000) and FUZZ_SEED (default 1) tune the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Defined by the fuzz target that this driver is linked with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The result is ignored: a failure shows by ending the process, so reaching the last line of main
// means that no input did.
void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Applies one to eight edits to a copy of seed, each to the result of the one before. An edit that
// needs a byte does nothing when out, or other for a splice, is empty, but still counts.
Bytes mutate(const Bytes& seed, const Bytes& other, std::mt19937_64& rng) {
    Bytes out = seed;
    // A number from 0 to n - 1, or 0 for n = 0, where the modulo would be undefined.
    auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
    int edits = 1 + pick(8);
    for (int i = 0; i < edits; ++i) {
        switch (pick(6)) {
        case 0: // flip bits
            if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
            break;
        case 1: // interesting byte
            if (!out.empty()) {
                static const uint8_t values[] = {0x00, 0xff, 0x7f, 0x80, 0x01, 0x24, 0x47, 0x0a, 0x0d, ':'};
                out[pick(out.size())] = values[pick(sizeof values)];
            }
            break;
        case 2: // truncate
            // The new length lies between 0 and the present one, so this may empty the input or
            // leave it as it is.
            out.resize(pick(out.size() + 1));
            break;
        case 3: // insert random bytes
        {
            size_t at = pick(out.size() + 1), n = 1 + pick(16);
            Bytes ins(n);
            for (auto& b : ins) b = static_cast<uint8_t>(rng());
            out.insert(out.begin() + static_cast<long>(at), ins.begin(), ins.end());
            break;
        }
        case 4: // duplicate a slice
            if (!out.empty()) {
                // The length is limited to what follows from: with 10 bytes and from = 7 it is 1
                // to 3. The slice is copied out first, since a vector cannot insert a range of
                // itself.
                size_t from = pick(out.size()), n = 1 + pick(out.size() - from);
                Bytes slice(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(from + n));
                out.insert(out.begin() + static_cast<long>(pick(out.size() + 1)), slice.begin(), slice.end());
            }
            break;
        default: // splice with another input
            if (!other.empty()) {
                // Keeps a head of out and adds a tail of other: cutting 10 bytes at 4 and taking 6
                // bytes from 2 gives 4 + 4 = 8.
                size_t cut = pick(out.size() + 1), from = pick(other.size());
                out.resize(cut);
                out.insert(out.end(), other.begin() + static_cast<long>(from), other.end());
            }
            break;
        }
    }
    // Mutated inputs are held to 1 MiB; the seeds themselves run at full length.
    if (out.size() > (1u << 20)) out.resize(1u << 20);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) seeds.push_back(read_file(e.path()));
        } else if (std::filesystem::is_regular_file(p)) {
            seeds.push_back(read_file(p));
        }
    }
    // Without any input, one empty seed stands in, which also keeps the modulo below from dividing
    // by zero.
    if (seeds.empty()) seeds.push_back({});
    for (auto& s : seeds) run(s);

    const char* it_env = std::getenv("FUZZ_ITERATIONS");
    const char* seed_env = std::getenv("FUZZ_SEED");
    long iterations = it_env ? std::atol(it_env) : 20000;
    // The generator's sequence is fixed by its seed, so the same seed with the same inputs in the
    // same order repeats the run.
    std::mt19937_64 rng(seed_env ? std::strtoull(seed_env, nullptr, 10) : 1);
    for (long i = 0; i < iterations; ++i) {
        // Both picks may be the same input, which is then spliced with itself.
        const Bytes& a = seeds[rng() % seeds.size()];
        const Bytes& b = seeds[rng() % seeds.size()];
        run(mutate(a, b, rng));
    }
    std::printf("fuzz driver: %zu seeds, %ld mutations, no crash\n", seeds.size(), iterations);
    return 0;
}
