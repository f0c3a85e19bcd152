// In-process harness for engine plugins: loads a built plugin, and supplies key/value lists,
// an output collector, an event recorder and memfd-backed tensor views like the server's.
#ifndef AIE_TEST_PLUGIN_FIXTURE_H
#define AIE_TEST_PLUGIN_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "aiengine_plugin.h"
#include "fd_count.h"
#include "plugin_util.h"

namespace aie::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A key/value list that points into its own storage.
class KeyValues {
public:
    explicit KeyValues(Pairs pairs = {}) : pairs_(std::move(pairs)) {
        for (const auto& [k, v] : pairs_) {
            entries_.push_back(
                {k.data(), static_cast<uint32_t>(k.size()), v.data(), static_cast<uint32_t>(v.size())});
        }
        list_ = {entries_.data(), static_cast<uint32_t>(entries_.size())};
    }
    KeyValues(const KeyValues&) = delete;
    KeyValues& operator=(const KeyValues&) = delete;
    const AieKeyValues* Get() const { return &list_; }

private:
    Pairs pairs_;
    std::vector<AieKeyValue> entries_;
    AieKeyValues list_{};
};

// Collects output parameters; refuses every entry once `refuse` is set.
class OutputCollector {
public:
    OutputCollector() { output_ = {this, &OutputCollector::Set}; }
    AieOutput* Get() { return &output_; }
    std::map<std::string, std::string> values;
    bool refuse = false;

private:
    static int Set(void* sink, const char* key, uint32_t keyLength, const char* value, uint32_t valueLength) {
        auto* self = static_cast<OutputCollector*>(sink);
        if (self->refuse) {
            return 1;
        }
        self->values.insert_or_assign(std::string(key, keyLength), std::string(value, valueLength));
        return 0;
    }
    AieOutput output_{};
};

// Records emitted events; answers with `result`.
struct EventRecorder {
    static int Emit(void* context, const AieKeyValues* event) {
        auto* self = static_cast<EventRecorder*>(context);
        std::map<std::string, std::string> copy;
        for (uint32_t i = 0; i < event->count; ++i) {
            const AieKeyValue& e = event->entries[i];
            copy.emplace(std::string(e.key, e.keyLength), std::string(e.value, e.valueLength));
        }
        self->events.push_back(std::move(copy));
        return self->result;
    }
    std::vector<std::map<std::string, std::string>> events;
    int result = 0;
};

// A shared memfd mapping of `size` bytes, as the server maps a client's tensor.
class MemfdView {
public:
    explicit MemfdView(size_t size) : size_(size) {
        fd_ = memfd_create("plugin-test", MFD_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
        void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(addr, MAP_FAILED);
        data_ = addr == MAP_FAILED ? nullptr : static_cast<unsigned char*>(addr);
    }
    ~MemfdView() {
        if (data_ != nullptr) {
            munmap(data_, size_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    MemfdView(const MemfdView&) = delete;
    MemfdView& operator=(const MemfdView&) = delete;
    unsigned char* Data() const { return data_; }
    size_t Size() const { return size_; }
    AieTensorView View() const { return {data_, size_}; }

private:
    int fd_ = -1;
    size_t size_;
    unsigned char* data_ = nullptr;
};

// A host table whose `cancelled` answers yes from its `cancelAt`-th question on (0: never) and
// counts the questions, each of which must name `emitContext` (any, when null). It keeps the log
// lines it is given in `lines`.
class CancellingHost {
public:
    explicit CancellingHost(void* emitContext, uint32_t abiVersion = AIENGINE_HOST_ABI_VERSION)
        : emitContext_(emitContext) {
        api_.abiVersion = abiVersion;
        api_.context = this;
        api_.log = &CancellingHost::Log;
        api_.cancelled = &CancellingHost::Cancelled;
    }
    std::vector<std::string> lines;
    CancellingHost(const CancellingHost&) = delete;
    CancellingHost& operator=(const CancellingHost&) = delete;
    const AieHostApi* Get() const { return &api_; }
    unsigned cancelAt = 0;
    unsigned questions = 0;

private:
    static void Log(void* context, int, const char* message, uint32_t length) {
        static_cast<CancellingHost*>(context)->lines.emplace_back(message, length);
    }
    static int Cancelled(void* context, void* emitContext) {
        auto* self = static_cast<CancellingHost*>(context);
        if (self->emitContext_ != nullptr) {
            EXPECT_EQ(emitContext, self->emitContext_);
        }
        ++self->questions;
        return self->cancelAt != 0 && self->questions >= self->cancelAt ? 1 : 0;
    }
    void* const emitContext_;
    AieHostApi api_{};
};

// Loads the plugin under test; every test checks that the plugin leaves no descriptor behind.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(AIE_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto getApi = reinterpret_cast<AiePluginGetApiFunc>(dlsym(handle_, AIENGINE_PLUGIN_ENTRY));
        ASSERT_NE(getApi, nullptr) << dlerror();
        api_ = getApi();
        ASSERT_NE(api_, nullptr);
        ASSERT_EQ(api_->abiVersion, AIENGINE_PLUGIN_ABI_VERSION);
    }
    void TearDown() override {
        for (void* engine : engines_) {
            api_->destroy(engine);
        }
        if (gaveHost_) {
            // The plugin may stay loaded: leave it a table that outlives every test.
            static CancellingHost never(nullptr);
            GiveHost(never.Get());
        }
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    // A new engine, destroyed at the end of the test; null when the plugin refuses the type.
    void* Create(const std::string& serviceType) {
        void* engine = api_->create(serviceType.data(), static_cast<uint32_t>(serviceType.size()),
                                    &EventRecorder::Emit, &recorder_);
        if (engine != nullptr) {
            engines_.push_back(engine);
        }
        return engine;
    }
    // A new engine initialised with `config`.
    void* CreateInitialised(const std::string& serviceType, const Pairs& config = {}) {
        void* engine = Create(serviceType);
        EXPECT_NE(engine, nullptr);
        KeyValues kv(config);
        EXPECT_EQ(engine == nullptr ? -1 : api_->init(engine, kv.Get()), 0);
        return engine;
    }
    // Hands `host` to the plugin as the server does after loading it; false when the plugin
    // takes no host table.
    bool GiveHost(const AieHostApi* host) {
        auto setHost = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle_, AIENGINE_PLUGIN_HOST_ENTRY));
        if (setHost == nullptr) {
            return false;
        }
        setHost(host);
        gaveHost_ = true;
        return true;
    }
    // The context every engine of the fixture is created with.
    void* EmitContext() { return &recorder_; }
    int Process(void* engine, const Pairs& input, const std::vector<AieTensorView>& inputs,
                const std::vector<AieTensorView>& outputs) {
        KeyValues kv(input);
        return api_->process(engine, kv.Get(), inputs.data(), static_cast<uint32_t>(inputs.size()),
                             outputs.data(), static_cast<uint32_t>(outputs.size()), out_.Get());
    }

    vuna::test::FdLeakCheck fdCheck_;
    void* handle_ = nullptr;
    const AiePluginApi* api_ = nullptr;
    std::vector<void*> engines_;
    bool gaveHost_ = false;
    EventRecorder recorder_;
    OutputCollector out_;
};

}  // namespace aie::test

#endif
