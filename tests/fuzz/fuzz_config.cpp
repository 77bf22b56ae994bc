// Fuzz target: the INI store. The input is an INI file; it is loaded, every
// line is split with Prase, its keys are looked up with every typed look-up,
// and the store is saved and loaded again: the saved file must be a fixed
// point, and the reloaded store must answer every look-up as the first did.
#include "mylib/Config.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string& scratch_dir() {
    static const std::string dir = [] {
        // Memory-backed when there is such a file system: three files per input.
        char shm[] = "/dev/shm/qir-fuzz-config-XXXXXX";
        char tmp[] = "/tmp/qir-fuzz-config-XXXXXX";
        const char* d = mkdtemp(shm);
        if (!d)
            d = mkdtemp(tmp);
        if (!d)
            std::abort();
        return std::string(d);
    }();
    return dir;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every answer the store gives for the keys its lines define, as one text.
std::string answers(mylib::Config& cfg) {
    std::set<std::pair<std::string, std::string>> keys;
    for (const mylib::Config::Region& r : cfg.regions) {
        for (const std::string& line : r.second) {
            std::string key, val, comment;
            if (cfg.Prase(line, key, val, comment))
                keys.insert({r.first, key});
        }
    }
    std::ostringstream out;
    for (const auto& k : keys) {
        out << '[' << k.first << "] " << k.second << " = " << cfg.GetValue(k.first, k.second, "?")
            << " | " << cfg.GetValue(k.first, k.second, -7) << " | "
            << cfg.GetValue(k.first, k.second, 7ul) << " | "
            << cfg.GetValue(k.first, k.second, true) << " | "
            << cfg.GetValue(k.first, k.second, 0.5) << " | " << cfg.Has(k.first, k.second) << '\n';
    }
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string input = scratch_dir() + "/input.ini";
    const std::string saved = scratch_dir() + "/saved.ini";
    const std::string again = scratch_dir() + "/again.ini";
    write_file(input, text);

    mylib::Config first;
    first.SetSource(input);
    std::string key, val, comment;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        first.Prase(text.substr(at, end - at), key, val, comment);
        isCommentlLine(text.substr(at, end - at));
        at = end + 1;
    }
    for (int i = 0; i < 4 && !first.regions.empty(); ++i)
        first.EnumRegion(i, first.regions.front().first, key, val, comment);
    const std::string firstAnswers = answers(first);

    first.source = saved;
    first.Save();
    mylib::Config second;
    second.SetSource(saved);
    second.source = again;
    second.Save();
    const std::string savedText = read_file(saved);
    const std::string againText = read_file(again);
    if (savedText != againText) {
        std::fprintf(stderr, "saved file is not a fixed point\n--- saved:\n%s\n--- again:\n%s\n",
                     savedText.c_str(), againText.c_str());
        std::abort();
    }
    mylib::Config third;
    third.SetSource(saved);
    if (answers(third) != firstAnswers) {
        std::fprintf(stderr,
                     "look-ups changed by save and reload\n--- before:\n%s\n--- after:\n%s\n",
                     firstAnswers.c_str(), answers(third).c_str());
        std::abort();
    }
    return 0;
}
