/*
 * The engine service interface.
 *
 * A caller obtains an IEngineService from CreateEngineClient, then calls Init (or
 * RegisterListener, which also obtains the service's id), Process any number of times, Deinit,
 * and finally drops the last shared pointer, which releases the service in the server.
 *
 * Every operation returns 0 on success; 1 for a failure the library found itself (a request that
 * could not be written, a reply that could not be read, Process without a service id, a listener
 * the transport refused, a transport that could not be loaded); any other value is the transport's
 * own failure code, passed through unchanged. One client must be used by one thread at a time;
 * separate clients may run on separate threads.
 */
#ifndef VUNA_ENGINE_SERVICE_H
#define VUNA_ENGINE_SERVICE_H

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vuna_export.h"

namespace vuna {

class ITensor;
namespace rpc {
class IRPCListener;
}

// An ordered map of byte-string keys to byte-string values, in ascending byte-wise key order
// ("B" < "a" < "ab"). Keys and values may be empty and may contain zero bytes.
class Context {
public:
    using Map = std::map<std::string, std::string>;

    Context() = default;
    Context(std::initializer_list<Map::value_type> entries) : values_(entries) {}

    // Inserts `key` or replaces its value.
    void Set(std::string key, std::string value) {
        values_.insert_or_assign(std::move(key), std::move(value));
    }
    // The value stored under `key`, or null.
    const std::string* Find(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : &it->second;
    }
    size_t Size() const { return values_.size(); }
    bool Empty() const { return values_.empty(); }
    Map::const_iterator begin() const { return values_.begin(); }
    Map::const_iterator end() const { return values_.end(); }
    const Map& Values() const { return values_; }
    Map& Values() { return values_; }

    friend bool operator==(const Context& a, const Context& b) { return a.values_ == b.values_; }
    friend bool operator!=(const Context& a, const Context& b) { return !(a == b); }

private:
    Map values_;
};

class VUNA_EXPORT IEngineService {
public:
    virtual ~IEngineService() = default;
    // Initialises the service with `configuration` (sent as "cfgPara").
    virtual int Init(const Context& configuration) = 0;
    // Runs one request: `input` travels as "inPara", the tensors by descriptor (inputs first), and
    // the reply's entries are merged into `output` (entries it does not mention stay).
    virtual int Process(const Context& input, const std::vector<std::shared_ptr<ITensor>>& inputTensors,
                        const std::vector<std::shared_ptr<ITensor>>& outputTensors, Context& output) = 0;
    virtual int Deinit() = 0;
    // Hands `listener` to the transport, which calls it with the service's events.
    virtual int RegisterListener(const std::shared_ptr<rpc::IRPCListener>& listener) = 0;
};

// Creates a client for `serviceType` served by the engine library `dllPath` and stores it in
// `client` (replacing what it held), or leaves `client` empty when memory is exhausted.
extern "C" VUNA_EXPORT void CreateEngineClient(const std::string& serviceType, const std::string& dllPath,
                                               std::shared_ptr<IEngineService>& client);

}  // namespace vuna

#endif
