// Shared setup of the buffer and utility tests, which use the exported creators.
#ifndef VUNA_TEST_TENSOR_TEST_ENV_H
#define VUNA_TEST_TENSOR_TEST_ENV_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_tensor.h"
#include "fd_count.h"
#include "log_capture.h"
#include "tensor_support.h"

namespace vuna::test {

// The library keeps its heap descriptor open once opened; creating one buffer first keeps that
// descriptor out of every case's descriptor accounting.
class TensorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::shared_ptr<INeuralNetworkBuffer> warmUp;
        VUNA_CreateNeuralNetworkBuffer(1, 1, 1, 1, static_cast<DataType>(0), warmUp);
        ASSERT_NE(warmUp, nullptr);
    }
};

// Every line is an error of tag "ENGINE"; the messages are exactly `expected`, in order.
inline void ExpectErrors(const LogCapture& log, const std::vector<std::string>& expected,
                         const std::string& what) {
    EXPECT_EQ(log.Messages(), expected) << what;
    for (const LogLine& line : log.Lines()) {
        EXPECT_EQ(line.level, 3) << line.line;
        EXPECT_EQ(line.tag, "ENGINE") << line.line;
    }
}

// What every handed-out tensor must satisfy: a valid open close-on-exec descriptor in its handle,
// Size() bytes mapped at Data(), and a heap buffer with at least 256 bytes beyond them.
inline void ExpectUsableTensor(const ITensor& tensor, uint32_t size) {
    ASSERT_EQ(tensor.Size(), size);
    NativeHandle handle = {-1, 1, 1};
    ASSERT_EQ(tensor.GetHandle(handle), 0);
    EXPECT_EQ(handle.size, size);
    EXPECT_EQ(handle.reserved, 0u);
    EXPECT_TRUE(FdIsOpen(handle.fd));
    EXPECT_TRUE(IsCloseOnExec(handle.fd));
    EXPECT_GE(FileLength(handle.fd), static_cast<int64_t>(size) + 256);
    EXPECT_GE(MappedLength(tensor.Data()), size);
}

}  // namespace vuna::test

#endif
