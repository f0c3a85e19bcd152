/*
 * Opens one library and hands out addresses from it. Init holds the mutex while Load resolves the
 * path and sets handle_ and isLoaded_; GetFunction holds the same mutex while LookUpLocked tries
 * funcMap_ and then dlsym. Unload takes no lock, so it has to follow the last look-up.
 */
#include "cv_engine_dll_parser.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "cv_log.h"

namespace vuna {
namespace {

// Longest path handed to realpath, without its terminator.
constexpr size_t MAX_PATH_LENGTH = 4096;

// dlerror clears its text once read, so call this once per failure. Null becomes "" because the
// result is printed with %s.
const char* LastDlError() {
    const char* message = dlerror();
    return message != nullptr ? message : "";
}

}  // namespace

CVEngineDllParser::CVEngineDllParser(const std::string& dllPath, bool closeOnUnload)
    : dllPath_(dllPath), closeOnUnload_(closeOnUnload) {
    CV_LOGI_TAG(LOG_TAG, "Create new CVEngineDllParser for lib[%s].", dllPath_.c_str());
}

// Unload keeps handle_ when dlclose fails, so the handle is dropped here in any case.
CVEngineDllParser::~CVEngineDllParser() {
    Unload();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        funcMap_.clear();
    }
    handle_ = nullptr;
}

// Load must not lock by itself: the mutex is not recursive and is already held here. A failed Load
// leaves handle_ null, which is what lets a later Init try again.
void CVEngineDllParser::Init() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ != nullptr) {
        CV_LOGI_TAG(LOG_TAG, "lib[%s] is already open.", dllPath_.c_str());
        return;
    }
    Load(dllPath_);
}

void CVEngineDllParser::Load(const std::string& dllPath) {
    CV_LOGI_TAG(LOG_TAG, "Start to dlopen Load lib[%s].", dllPath.c_str());
    if (dllPath.empty()) {
        CV_LOGE_TAG(LOG_TAG, "dllPath is empty.");
        return;
    }
    // realpath writes at most PATH_MAX bytes; the extra byte keeps the buffer terminated anyway.
    static_assert(PATH_MAX <= MAX_PATH_LENGTH + 1, "realpath may write past the buffer");
    std::vector<char> resolved(MAX_PATH_LENGTH + 1, '\0');
    // The length is tested first, so a path of 4097 characters is refused without calling
    // realpath.
    if (dllPath.size() > MAX_PATH_LENGTH || realpath(dllPath.c_str(), resolved.data()) == nullptr) {
        isLoaded_.store(false, std::memory_order_release);
        CV_LOGE_TAG(LOG_TAG, "realpath failed!");
        return;
    }
    handle_ = dlopen(resolved.data(), RTLD_LAZY);
    if (handle_ != nullptr) {
        CV_LOGI_TAG(LOG_TAG, "dlopen load lib[%s] success.", resolved.data());
        isLoaded_.store(true, std::memory_order_release);
        return;
    }
    CV_LOGE_TAG(LOG_TAG, "dlopen load lib failed, lib [%s], errmsg [%s].", dllPath.c_str(), LastDlError());
    isLoaded_.store(false, std::memory_order_release);
}

void* CVEngineDllParser::LookUpLocked(const std::string& name, const char*& dlsymError) {
    // dlsymError stays null on this path, so GetFunction returns null without logging.
    if (!isLoaded_.load(std::memory_order_acquire)) {
        return nullptr;
    }
    const std::string key = dllPath_ + "|" + name;
    auto cached = funcMap_.find(key);
    if (cached != funcMap_.end()) {
        return cached->second;
    }
    // Discards any older error, so that the text read after dlsym belongs to this look-up.
    static_cast<void>(dlerror());
    void* address = dlsym(handle_, name.c_str());
    const char* message = LastDlError();
    // The address decides, not the message: a symbol that resolves to null also counts as not
    // found.
    if (address == nullptr) {
        dlsymError = message;
        return nullptr;
    }
    funcMap_.emplace(key, address);
    return address;
}

bool CVEngineDllParser::Unload() {
    CV_LOGI_TAG(LOG_TAG, "dlopen Unload so [%s] start.", dllPath_.c_str());
    if (handle_ == nullptr) {
        return true;
    }
    // Without closeOnUnload_ dlclose is skipped and only the handle is forgotten. After a failed
    // dlclose handle_ stays set, so Unload can be called again.
    if (closeOnUnload_ && dlclose(handle_) != 0) {
        CV_LOGE_TAG(LOG_TAG, "dlopen dlclose failed, errmsg [%s].", LastDlError());
        return false;
    }
    handle_ = nullptr;
    CV_LOGI_TAG(LOG_TAG, "dlopen Unload so [%s] end.", dllPath_.c_str());
    return true;
}

}  // namespace vuna
