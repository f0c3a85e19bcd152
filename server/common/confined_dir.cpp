/*
 * Turns a bare file name into the canonical path of a regular file: realpath follows the links
 * first, and the outcome is then compared with the directory's own canonical path, which Open must
 * have stored before.
 */
#include "confined_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace aiengine {
namespace {

constexpr size_t MAX_NAME = 255;

}  // namespace

bool ConfinedDir::Open() {
    std::unique_ptr<char, decltype(&free)> real(realpath(dir_.c_str(), nullptr), &free);
    struct stat st {};
    if (real == nullptr || stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    dir_ = real.get();
    open_ = true;
    return true;
}

bool ConfinedDir::IsPlainName(const std::string& name) {
    return !name.empty() && name.size() <= MAX_NAME && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos && name != ".";
}

bool ConfinedDir::Resolve(const std::string& name, std::string& resolved) const {
    if (!open_ || !IsPlainName(name)) {
        return false;
    }
    const std::string path = dir_ + "/" + name;
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (real == nullptr) {
        return false;
    }
    const std::string candidate = real.get();
    // The slash at the end keeps siblings out: with /srv/a open, /srv/ab/f does not start with
    // /srv/a/. The root already ends in one, and "//" would match no canonical path.
    const std::string prefix = dir_ == "/" ? "/" : dir_ + "/";
    struct stat st {};
    if (candidate.compare(0, prefix.size(), prefix) != 0 || candidate.size() <= prefix.size() ||
        stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    resolved = candidate;
    return true;
}

}  // namespace aiengine
