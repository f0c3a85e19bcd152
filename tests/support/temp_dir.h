// A temporary directory for a test, removed with its content.
#ifndef VUNA_TEST_TEMP_DIR_H
#define VUNA_TEST_TEMP_DIR_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vuna::test {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/aiengine_test_XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
        chmod(path_.c_str(), 0755);  // reachable by a test child that drops to another uid
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The whole content of the file at `path` (such as a server's log); empty when it cannot be read.
inline std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace vuna::test

#endif
