// One Process through the real transport and the reference server on kernel dma-bufs: the tensors
// come from a kernel DMA-BUF backend, the server maps those very buffers, and its output appears at
// the caller's Data(). The backend is the one DMABUFHEAP_BACKEND names, "heap" (the kernel's system
// heap, /dev/dma_heap/system) by default or "udmabuf" (sealed memfds made dma-bufs by /dev/udmabuf).
// The VM runs have the devices; elsewhere the test skips, unless VUNA_REQUIRE_KERNEL_DMABUF names
// the backend, which the machine then must have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "kernel_dmabuf.h"
#include "server_process.h"
#include "temp_dir.h"

namespace vuna::test {
namespace {

constexpr long DMA_BUF_FS_MAGIC = 0x444d4142;  // f_type of every dma-buf file

bool IsDmabuf(int fd) {
    struct statfs sfs;
    return fstatfs(fd, &sfs) == 0 && static_cast<long>(sfs.f_type) == DMA_BUF_FS_MAGIC;
}

TEST(DmabufProcessTest, ServerConvertsAnImageHeldInKernelDmabufs) {
    const std::string backend = ChosenKernelBackend();
    const char* device = KernelBackendDevice(backend);
    ASSERT_NE(device, nullptr) << "DMABUFHEAP_BACKEND=" << backend << " names no kernel DMA-BUF backend";
    REQUIRE_KERNEL_DMABUF_DEVICE(backend, device);
    // The heap is opened once per process, at the first allocation: force the backend before it.
    setenv("DMABUFHEAP_BACKEND", backend.c_str(), 1);
    TempDir runtime;
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtime.Path(), VUNA_PLUGIN_DIR)) << "aiengine_server did not come up";
    setenv("AIENGINE_RUNTIME_DIR", runtime.Path().c_str(), 1);

    constexpr int32_t HEIGHT = 48;
    constexpr int32_t WIDTH = 64;
    std::shared_ptr<IImageBuffer> rgb;
    std::shared_ptr<IImageBuffer> gray;
    VUNA_CreateImageBuffer(1, HEIGHT, WIDTH, IMAGE_FORMAT_RGB888, 0, 0, rgb);
    VUNA_CreateImageBuffer(1, HEIGHT, WIDTH, IMAGE_FORMAT_GRAY8, 0, 0, gray);
    ASSERT_TRUE(rgb && gray);
    NativeHandle rgbHandle{};
    NativeHandle grayHandle{};
    ASSERT_EQ(rgb->GetHandle(rgbHandle), 0);
    ASSERT_EQ(gray->GetHandle(grayHandle), 0);
    EXPECT_TRUE(IsDmabuf(rgbHandle.fd)) << "the input is no kernel dma-buf";
    EXPECT_TRUE(IsDmabuf(grayHandle.fd)) << "the output is no kernel dma-buf";

    const size_t pixels = static_cast<size_t>(HEIGHT) * WIDTH;
    auto* in = static_cast<uint8_t*>(rgb->Data());
    for (size_t i = 0; i < 3 * pixels; ++i) {
        in[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::memset(gray->Data(), 0, pixels);

    FdLeakCheck leaks;
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("rgb_to_gray", "libaiengine_plugin_image.so", client);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Init(Context{}), 0);
    Context output;
    ASSERT_EQ(client->Process(Context{}, {rgb}, {gray}, output), 0);
    const std::string* reported = output.Find("pixels");
    ASSERT_NE(reported, nullptr);
    EXPECT_EQ(*reported, std::to_string(pixels));
    const auto* out = static_cast<const uint8_t*>(gray->Data());
    size_t wrong = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = in + 3 * i;
        wrong += out[i] != static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "pixels the server did not convert in the caller's memory";
    EXPECT_EQ(client->Deinit(), 0);
    client.reset();
}

}  // namespace
}  // namespace vuna::test
