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
    template <typename F>
    F* GetFunction(const std::string& name) {
        return reinterpret_cast<F*>(GetFunctionAddress(name));
    }

    // Forgets the library, closing it when asked to at construction; false when dlclose fails.
    bool Unload();

private:
    void* GetFunctionAddress(const std::string& name);

    void* handle_ = nullptr;
    std::atomic<bool> isLoaded_{false};
    std::string dllPath_;
    bool closeOnUnload_;
    std::mutex mutex_;
    std::map<std::string, void*> funcMap_;
};

}  // namespace vuna

#endif
