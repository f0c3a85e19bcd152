// Writes seed inputs for the fuzzers: <root>/<target>/seed-<n>.
#ifndef VUNA_FUZZ_SEED_WRITER_H
#define VUNA_FUZZ_SEED_WRITER_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace vuna::fuzz {

class SeedWriter {
public:
    SeedWriter(const std::string& root, const std::string& target) : dir_(root + "/" + target) {
        // mkdir makes one level at a time, so root comes first. Results are ignored: an existing
        // directory is fine, and a missing one makes Write fail at fopen.
        mkdir(root.c_str(), 0755);
        mkdir(dir_.c_str(), 0755);
    }

    bool Write(const std::string& bytes) {
        const std::string path = dir_ + "/seed-" + std::to_string(next_++);
        FILE* file = std::fopen(path.c_str(), "wbe");
        if (file == nullptr) {
            return false;
        }
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // fclose comes first so a short write still closes the file; its flush can fail too.
        return std::fclose(file) == 0 && ok;
    }

private:
    std::string dir_;
    // Restarts at 0 per writer, so a second run overwrites seed-0, seed-1 and so on.
    int next_ = 0;
};

}  // namespace vuna::fuzz

#endif
