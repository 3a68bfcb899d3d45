// Runs a fuzz target without libFuzzer, as a regression test: every input of its seed corpus,
// then inputs made from them by the kinds of mutation a fuzzer applies (bit flips, inserted and
// removed bytes, copied runs, splices, bytes that matter to parsers), from a fixed seed so a
// failure repeats. Usage: NAME [--generated N] [--seed S] CORPUS_DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<std::uint8_t>;

constexpr std::size_t kMaxGeneratedSize = 8192;

class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

  private:
    std::uint64_t s_;
};

// Bytes that change how a text or binary parser goes: quotes, brackets, escapes, separators,
// bytes that are not UTF-8, a lone surrogate's encoding, extreme numbers.
const char* const kInteresting[] = {"\"",
                                    "\\",
                                    "{",
                                    "}",
                                    "[",
                                    "]",
                                    ":",
                                    ",",
                                    "\n",
                                    "\t",
                                    "\r",
                                    "\0",
                                    "\xff",
                                    "\x80",
                                    "\xed\xa0\x80",
                                    "\\ud800",
                                    "%",
                                    "%zz",
                                    "?",
                                    "&",
                                    "=",
                                    "/",
                                    "-",
                                    "+",
                                    "0",
                                    "1e999",
                                    "18446744073709551616",
                                    "-9223372036854775809",
                                    "null",
                                    "true",
                                    "\xf0\x9f\x98\x80"};

void mutate(Input& in, const std::vector<Input>& corpus, Rng& rng) {
    const std::size_t steps = 1 + rng.below(8);
    for (std::size_t i = 0; i < steps; ++i) {
        switch (rng.below(7)) {
            case 0:  // flip a bit
                if (!in.empty()) in[rng.below(in.size())] ^= std::uint8_t(1u << rng.below(8));
                break;
            case 1:  // set a byte
                if (!in.empty()) in[rng.below(in.size())] = std::uint8_t(rng.next());
                break;
            case 2: {  // insert random bytes
                const std::size_t n = 1 + rng.below(8);
                const auto at = in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size() + 1));
                Input bytes(n);
                for (auto& b : bytes)
                    b = std::uint8_t(rng.next());
                in.insert(at, bytes.begin(), bytes.end());
                break;
            }
            case 3: {  // remove a run
                if (in.empty()) break;
                const std::size_t from = rng.below(in.size());
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(in.size() - from, 16));
                in.erase(in.begin() + static_cast<std::ptrdiff_t>(from),
                         in.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            case 4: {  // copy a run elsewhere
                if (in.empty()) break;
                const std::size_t from = rng.below(in.size());
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(in.size() - from, 32));
                Input run(in.begin() + static_cast<std::ptrdiff_t>(from),
                          in.begin() + static_cast<std::ptrdiff_t>(from + n));
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size() + 1)),
                          run.begin(), run.end());
                break;
            }
            case 5: {  // an interesting token
                const char* t = kInteresting[rng.below(std::size(kInteresting))];
                const std::size_t n = std::max<std::size_t>(std::strlen(t), 1);
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size() + 1)), t,
                          t + n);
                break;
            }
            default: {  // splice with another input
                const Input& other = corpus[rng.below(corpus.size())];
                if (other.empty()) break;
                const std::size_t cut = rng.below(in.size() + 1);
                const std::size_t from = rng.below(other.size());
                in.resize(cut);
                in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
        }
    }
    if (in.size() > kMaxGeneratedSize) in.resize(kMaxGeneratedSize);
}

bool readInput(const std::filesystem::path& path, Input& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

void run(const Input& in) {
    // A copy of exactly the input's size, so reading one byte past it is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
    LLVMFuzzerTestOneInput(copy.get(), in.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t generated = 3000;
    std::uint64_t seed = 1;
    std::vector<Input> corpus;
    std::size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--generated" && i + 1 < argc) {
            generated = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::error_code ec;
            std::vector<std::filesystem::path> paths;
            if (std::filesystem::is_directory(arg, ec)) {
                for (const auto& e : std::filesystem::directory_iterator(arg))
                    if (e.is_regular_file()) paths.push_back(e.path());
            } else {
                paths.emplace_back(arg);
            }
            std::sort(paths.begin(), paths.end());
            for (const auto& p : paths) {
                Input in;
                if (!readInput(p, in)) {
                    std::fprintf(stderr, "cannot read %s\n", p.c_str());
                    return 2;
                }
                run(in);
                corpus.push_back(std::move(in));
                ++files;
            }
        }
    }
    if (corpus.empty()) corpus.emplace_back();
    Rng rng(seed);
    for (std::size_t i = 0; i < generated; ++i) {
        Input in = corpus[rng.below(corpus.size())];
        mutate(in, corpus, rng);
        run(in);
    }
    std::printf("%s: %zu corpus inputs and %zu generated inputs ran clean\n", argv[0], files,
                generated);
    return 0;
}
