/*
 * CVEngineDllParser opens one shared library by path and resolves its exported functions, keeping
 * every address it found in a cache of its own (key: the path as given, "|", the function name).
 *
 * The path is resolved with realpath before dlopen, so a relative path means the current working
 * directory and never the dynamic linker's search path. The library is opened with RTLD_LAZY.
 * Nothing throws: a failed open or look-up is logged under the tag "CVEngineDllParser" and shows
 * as a null function pointer. Init and the look-ups are serialised by the loader's own mutex; Unload
 * and destruction must not race with other calls.
 */
#ifndef VUNA_CV_ENGINE_DLL_PARSER_H
#define VUNA_CV_ENGINE_DLL_PARSER_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "cv_log.h"

namespace vuna {

class CVEngineDllParser {
public:
    // Opens nothing yet. With `closeOnUnload` false the library stays mapped after Unload.
    CVEngineDllParser(const std::string& dllPath, bool closeOnUnload);
    ~CVEngineDllParser();
    CVEngineDllParser(const CVEngineDllParser&) = delete;
    CVEngineDllParser& operator=(const CVEngineDllParser&) = delete;

    // Opens the library unless it is already open; a failed open may be retried by calling again.
    void Init();
    // Opens `dllPath`; called by Init with the mutex held.
    void Load(const std::string& dllPath);

    // The exported function `name` as a pointer to F, or null (also before a successful Init).
    // Every instance runs the same untyped look-up; a failed dlsym is logged here, so the line names
    // this function.
    template <typename F>
    F* GetFunction(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        const char* dlsymError = nullptr;
        void* address = LookUpLocked(name, dlsymError);
        if (dlsymError != nullptr) {
            CV_LOGE_TAG(LOG_TAG, "dlopen dlsym failed, errmsg [%s].", dlsymError);
        }
        return reinterpret_cast<F*>(address);
    }

    // Forgets the library, closing it when asked to at construction; false when dlclose fails.
    bool Unload();

    // The tag of every line the loader logs.
    static constexpr const char* LOG_TAG = "CVEngineDllParser";

private:
    // The cached or resolved address of `name`, or null; with `mutex_` held. When dlsym finds
    // nothing, `dlsymError` is set to dlerror's text ("" when there is none) and nothing is cached.
    void* LookUpLocked(const std::string& name, const char*& dlsymError);

    void* handle_ = nullptr;
    std::atomic<bool> isLoaded_{false};
    std::string dllPath_;
    bool closeOnUnload_;
    std::mutex mutex_;
    std::map<std::string, void*> funcMap_;
};

}  // namespace vuna

#endif
