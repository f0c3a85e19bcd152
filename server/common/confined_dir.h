/*
 * A directory files are taken from only by bare file name. A name is refused when it is empty,
 * longer than a file name may be, holds a slash, a zero byte or "..", or is "."; and a file is
 * refused when its path resolves (symbolic links followed) to anything but a regular file inside
 * the directory. The plugin directory and the model directory follow these rules alike.
 */
#ifndef AIENGINE_CONFINED_DIR_H
#define AIENGINE_CONFINED_DIR_H

#include <string>

namespace aiengine {

class ConfinedDir {
public:
    explicit ConfinedDir(std::string dir) : dir_(std::move(dir)) {}

    // Resolves the directory itself; false when it is not a directory (nothing is logged).
    bool Open();
    bool IsOpen() const { return open_; }
    const std::string& Path() const { return dir_; }  // canonical once open

    static bool IsPlainName(const std::string& name);
    // The canonical path of the regular file `name` inside the open directory; false, with
    // `resolved` untouched, for a refused name or file.
    bool Resolve(const std::string& name, std::string& resolved) const;

private:
    std::string dir_;
    bool open_ = false;
};

}  // namespace aiengine

#endif
