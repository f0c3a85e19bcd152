// The server brackets its engine's CPU access to DMA-BUF tensors: every PROCESS starts access to
// each DMA-BUF (read for an input, read and write for an output) before the engine runs and ends
// it after, also when the tensor's mapping is kept from an earlier command; a memfd gets no
// bracket. In-process, on the command handler and the testkit plugin, with the DMA-BUFs of the
// kernel backend DMABUFHEAP_BACKEND names ("heap" by default, or "udmabuf"), every
// DMA_BUF_IOCTL_SYNC recorded on its way to the kernel, which must accept each one. The VM runs
// have the devices; elsewhere the test skips unless VUNA_REQUIRE_KERNEL_DMABUF names the backend.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <linux/udmabuf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_handler.h"
#include "connection_channel.h"
#include "fd_count.h"
#include "kernel_dmabuf.h"
#include "plugin_registry.h"
#include "raw_client.h"
#include "server_commands.h"
#include "unique_fd.h"

namespace {

struct Sync {
    int fd;
    uint64_t flags;
    int result;
    bool operator==(const Sync& other) const {
        return fd == other.fd && flags == other.flags && result == other.result;
    }
};
std::vector<Sync> g_syncs;  // touched by the test's one thread only

}  // namespace

// Every ioctl of the process passes here: the DMA-BUF syncs are recorded with what the kernel said.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    using Real = int (*)(int, unsigned long, void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const int result = real(fd, request, arg);
    if (request == DMA_BUF_IOCTL_SYNC) {
        g_syncs.push_back({fd, static_cast<const dma_buf_sync*>(arg)->flags, result});
    }
    return result;
}

namespace vuna::test {
namespace {

constexpr uint32_t PAGE = 4096;

// A DMA-BUF of `size` bytes from `backend`, filled with `fill` (written before any sync is
// recorded, through a mapping of its own).
UniqueFd MakeDmabuf(const std::string& backend, uint32_t size, uint8_t fill) {
    UniqueFd buffer;
    if (backend == "heap") {
        UniqueFd heap(open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC));
        dma_heap_allocation_data alloc{};
        alloc.len = size;
        alloc.fd_flags = O_RDWR | O_CLOEXEC;
        if (!heap.Valid() || ioctl(heap.Get(), DMA_HEAP_IOCTL_ALLOC, &alloc) != 0) {
            return UniqueFd();
        }
        buffer.Reset(static_cast<int>(alloc.fd));
    } else {
        UniqueFd memfd(memfd_create("sync_backing", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        UniqueFd device(open("/dev/udmabuf", O_RDWR | O_CLOEXEC));
        if (!memfd.Valid() || !device.Valid() || ftruncate(memfd.Get(), size) != 0 ||
            fcntl(memfd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
            return UniqueFd();
        }
        udmabuf_create create{};
        create.memfd = static_cast<uint32_t>(memfd.Get());
        create.flags = UDMABUF_FLAGS_CLOEXEC;
        create.size = size;
        buffer.Reset(ioctl(device.Get(), UDMABUF_CREATE, &create));
    }
    vuna::ScopedMapping view = vuna::ScopedMapping::Map(buffer, size, PROT_READ | PROT_WRITE);
    if (!view.Valid()) {
        return UniqueFd();
    }
    std::memset(view.Get(), fill, size);
    return buffer;
}

TEST(DmabufSyncTest, EveryProcessBracketsTheEnginesAccessToEachDmabuf) {
    const std::string backend = ChosenKernelBackend();
    const char* device = KernelBackendDevice(backend);
    ASSERT_NE(device, nullptr) << "DMABUFHEAP_BACKEND=" << backend << " names no kernel DMA-BUF backend";
    REQUIRE_KERNEL_DMABUF_DEVICE(backend, device);
    FdLeakCheck leaks;
    {
        UniqueFd input = MakeDmabuf(backend, PAGE, 3);
        UniqueFd output = MakeDmabuf(backend, PAGE, 0);
        UniqueFd memfd = MakeMemfd(PAGE, 1, true);
        ASSERT_TRUE(input.Valid() && output.Valid() && memfd.Valid());

        aiengine::ServerSettings settings;
        aiengine::PluginRegistry plugins(TESTKIT_PLUGIN_DIR, nullptr);
        ASSERT_TRUE(plugins.Open());
        FdPair pair = SocketPair(SOCK_SEQPACKET);
        auto channel = std::make_shared<aiengine::ConnectionChannel>(std::move(pair.first), 0, 4096);
        aiengine::CommandHandler handler(settings, plugins, channel);

        uint64_t id = 0;
        const std::string type = "testkit";
        const std::string dll = PLUGIN;
        std::vector<SerializeItem> identity = IdentityItems(id, type, dll);
        std::vector<uint8_t> config = ContextBytes({});
        identity.push_back({ITEM_CONFIG, static_cast<uint32_t>(config.size()), config.data(), nullptr});
        aiengine::CommandReply init =
            handler.Handle(RequestMessage(ENGINE_SERVICE_INIT, ItemBytes(identity), {}, {}));
        ASSERT_EQ(init.status, aiengine::SERVER_OK);
        rpc::RpcHandle handle{init.file.Get(), init.size};
        ASSERT_EQ(DedicatedSerializer::DeserializeFromHandle({{ITEM_SERVICE_ID, 8, &id, nullptr}}, handle),
                  0);

        for (int round = 0; round < 2; ++round) {  // the second one on kept mappings
            SCOPED_TRACE(round);
            const FixedSizeInfo fixed{id, 2, 1};
            const std::vector<uint8_t> para = ContextBytes({{"fill", std::to_string(40 + round)}});
            const std::vector<uint8_t> bytes =
                ItemBytes({{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                           {ITEM_INPUT, static_cast<uint32_t>(para.size()), para.data(), nullptr}});
            wire::WireMessage request = RequestMessage(
                ENGINE_SERVICE_PROCESS, bytes, {input.Get(), memfd.Get(), output.Get()}, {PAGE, PAGE, PAGE});
            const int in = request.fds[1].Get();
            const int out = request.fds[3].Get();
            g_syncs.clear();
            aiengine::CommandReply reply = handler.Handle(request);
            const std::vector<Sync> syncs = g_syncs;
            ASSERT_EQ(reply.status, aiengine::SERVER_OK);
            const std::vector<Sync> expected = {{in, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ, 0},
                                                {out, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW, 0},
                                                {out, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW, 0},
                                                {in, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ, 0}};
            EXPECT_EQ(syncs, expected);
            Context outPara;
            wire::WireMessage message;
            message.fds.push_back(std::move(reply.file));
            message.sizes.push_back(reply.size);
            ASSERT_TRUE(ReadReplyContext(message, ITEM_OUTPUT, outPara));
            ASSERT_NE(outPara.Find("inputSum"), nullptr);
            EXPECT_EQ(*outPara.Find("inputSum"), std::to_string(4 * PAGE));  // 3s and 1s
            uint8_t written = 0;
            vuna::ScopedMapping view = vuna::ScopedMapping::Map(output, PAGE, PROT_READ);
            ASSERT_TRUE(view.Valid());
            std::memcpy(&written, view.Get(), 1);
            EXPECT_EQ(written, 40 + round);
        }
        handler.ReleaseAll();
        channel->Close();
    }
}

}  // namespace
}  // namespace vuna::test
