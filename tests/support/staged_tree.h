// A copy of build outputs in a fresh directory that every uid can enter and read, for tests that
// run a program of the build as another user. The build tree itself may sit where that user cannot
// go (a checkout in a 0700 home directory, a build directory made by mktemp -d), so such a test
// runs the copy, never the original.
//
// Layout: <root>/bin (programs), <root>/lib (every shared library of the build's library
// directory, symbolic links kept), <root>/<name> for copied directories. The copy is removed with
// the object.
#ifndef VUNA_TEST_STAGED_TREE_H
#define VUNA_TEST_STAGED_TREE_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vuna::test {

class StagedTree {
public:
    StagedTree() {
        char name[] = "/tmp/vuna_staged_XXXXXX";
        if (mkdtemp(name) != nullptr) {
            root_ = name;
            ok_ = Reachable(root_);
        }
    }
    ~StagedTree() {
        std::error_code ignored;
        if (!root_.empty()) {
            std::filesystem::remove_all(root_, ignored);
        }
    }
    StagedTree(const StagedTree&) = delete;
    StagedTree& operator=(const StagedTree&) = delete;

    // Copies the program at `path` into bin/; returns the copy's path ("" on failure).
    std::string AddProgram(const std::string& path) { return CopyInto(path, "bin"); }

    // Copies every shared library ("*.so", "*.so.*") directly in `libDir` into lib/.
    bool AddLibraries(const std::string& libDir) {
        namespace fs = std::filesystem;
        if (!MakeDir(root_ + "/lib")) {
            return false;
        }
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(libDir, ec)) {
            const std::string name = entry.path().filename().string();
            const bool shared = name.size() > 3 && (name.compare(name.size() - 3, 3, ".so") == 0 ||
                                                    name.find(".so.") != std::string::npos);
            if (shared && !Copy(entry.path().string(), root_ + "/lib/" + name)) {
                return false;
            }
        }
        return !ec;
    }

    // Copies the directory `dir` (its regular files) to <root>/<name>; returns the copy's path.
    std::string AddDirectory(const std::string& dir, const std::string& name) {
        namespace fs = std::filesystem;
        const std::string target = root_ + "/" + name;
        if (!MakeDir(target)) {
            return "";
        }
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
            if (!Copy(entry.path().string(), target + "/" + entry.path().filename().string())) {
                return "";
            }
        }
        return ec ? "" : target;
    }

    // An empty directory <root>/<name> that every uid may write to; returns its path.
    std::string AddWritableDirectory(const std::string& name) {
        const std::string target = root_ + "/" + name;
        return MakeDir(target) && chmod(target.c_str(), 0777) == 0 ? target : "";
    }

    bool Ok() const { return ok_; }
    const std::string& Root() const { return root_; }
    std::string LibDir() const { return root_ + "/lib"; }
    // The environment entry that makes a staged program load the staged libraries.
    std::string LibraryPathEnv() const { return "LD_LIBRARY_PATH=" + LibDir(); }

    // Every environment entry a staged program needs: LD_LIBRARY_PATH, and the sanitizer option
    // variables of this process with their suppressions files copied into the tree (a file of
    // the checkout may be out of the other uid's reach, and a sanitizer that cannot read its
    // suppressions stops the program).
    std::vector<std::string> ChildEnv() {
        std::vector<std::string> env = {LibraryPathEnv()};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* value = getenv(name);
            if (value != nullptr) {
                env.push_back(std::string(name) + "=" + WithStagedSuppressions(name, value));
            }
        }
        return env;
    }

private:
    // `options` ("a=1:suppressions=/x/y.supp:b=2") with each suppressions file replaced by a copy.
    std::string WithStagedSuppressions(const std::string& name, const std::string& options) {
        static const std::string KEY = "suppressions=";
        std::string out;
        size_t start = 0;
        while (start <= options.size()) {
            size_t end = options.find(':', start);
            end = end == std::string::npos ? options.size() : end;
            std::string option = options.substr(start, end - start);
            if (option.compare(0, KEY.size(), KEY) == 0) {
                const std::string copy = CopyInto(option.substr(KEY.size()), "suppressions/" + name);
                option = KEY + (copy.empty() ? option.substr(KEY.size()) : copy);
            }
            out += (out.empty() ? "" : ":") + option;
            start = end + 1;
        }
        return out;
    }

    static bool Reachable(const std::string& dir) { return chmod(dir.c_str(), 0755) == 0; }

    bool MakeDir(const std::string& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return !ec && Reachable(dir);
    }

    std::string CopyInto(const std::string& path, const std::string& sub) {
        const std::string target = root_ + "/" + sub + "/" + std::filesystem::path(path).filename().string();
        return MakeDir(root_ + "/" + sub) && Copy(path, target) ? target : "";
    }

    // Symbolic links are copied as links (a library's SONAME link keeps pointing at its file);
    // files get mode 0755.
    bool Copy(const std::string& from, const std::string& to) {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (fs::is_symlink(from, ec)) {
            fs::copy_symlink(from, to, ec);
            return !ec;
        }
        if (!fs::is_regular_file(from, ec)) {
            return true;  // directories and anything else are not part of a flat copy
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        return !ec && chmod(to.c_str(), 0755) == 0;
    }

    std::string root_;
    bool ok_ = false;
};

}  // namespace vuna::test

#endif
