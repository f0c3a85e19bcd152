// Reading the server's statistics socket in tests: one record, the lines of one type, the numbers
// of one key.
#ifndef VUNA_TEST_STAT_RECORD_H
#define VUNA_TEST_STAT_RECORD_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "stat_format.h"
#include "stat_socket.h"

namespace vuna::test {

// One record from the statistics socket at `path`; "" when the server closed without one.
inline std::string ReadRecord(const std::string& path, int* connectErrno = nullptr) {
    return ReadStatSocket(path, aiengine::STAT_MAX_RECORD, connectErrno);
}

// The lines of one type's record, from its "type" line up to the next type or "end".
inline std::vector<std::string> TypeLines(const std::string& record, const std::string& type) {
    std::istringstream lines(record);
    std::vector<std::string> found;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("type ", 0) == 0 || line == "end") {
            inside = line == "type " + type;
        } else if (inside) {
            found.push_back(line);
        }
    }
    return found;
}

inline std::vector<uint64_t> Numbers(const std::vector<std::string>& lines, const std::string& key) {
    std::vector<uint64_t> numbers;
    for (const std::string& line : lines) {
        if (line.rfind(key + " ", 0) == 0) {
            std::istringstream fields(line.substr(key.size()));
            for (uint64_t n; fields >> n;) {
                numbers.push_back(n);
            }
        }
    }
    return numbers;
}

}  // namespace vuna::test

#endif
