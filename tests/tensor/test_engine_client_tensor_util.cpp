/*
 * Checks the client-side tensor utility, which turns lists of image or neural network buffers into
 * tensors plus a binary description string. The expected strings are assembled independently by
 * Words and Description and compared byte for byte. Further tests cover what happens to the
 * returned list and to the description when an entry is null, foreign or has five dimensions, and
 * that the recover calls give nothing. The last one converts the same buffers from many threads at
 * once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_tensor.h"
#include "fd_count.h"
#include "log_capture.h"
#include "tensor_test_env.h"

namespace vuna::test {
namespace {

using TensorUtilTest = TensorTest;
using ImageList = std::vector<std::shared_ptr<IImageBuffer>>;
using NnList = std::vector<std::shared_ptr<INeuralNetworkBuffer>>;

// Copies each word in the byte order of the machine, four bytes apiece with no padding, so the
// expected strings hold for the host that runs the test. An empty list gives an empty string.
std::string Words(std::initializer_list<uint32_t> words) {
    std::string bytes;
    for (uint32_t w : words) {
        char b[4];
        std::memcpy(b, &w, 4);
        bytes.append(b, 4);
    }
    return bytes;
}

// The description's bytes: "tensorNum", then "tensorInfo" holding `records`, then the tail.
std::string Description(uint32_t count, const std::string& records) {
    // The third word is a length in bytes, not a number of records: two records of five words give
    // 40. Around the records stand four words in total, so a description is always 16 bytes longer
    // than its records.
    return Words({4, count, static_cast<uint32_t>(records.size())}) + records + Words({123456});
}

// Takes the format as a plain number and returns null when creation fails, so callers that need
// the buffer have to check it.
std::shared_ptr<IImageBuffer> Image(int32_t b, int32_t h, int32_t w, int32_t f, int32_t cs, int32_t rot) {
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(b, h, w, static_cast<ImageFormat>(f), cs, rot, buffer);
    return buffer;
}

// Goes through the list creator, which also accepts five dimensions; a later test relies on
// getting such a buffer.
std::shared_ptr<INeuralNetworkBuffer> Nn(const std::vector<uint32_t>& dims, int32_t type) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBufferWithDims(dims, static_cast<DataType>(type), buffer);
    return buffer;
}

// Buffers implemented outside the library: the utility must refuse them.
class ForeignImage : public IImageBuffer {
public:
    // The overrides return harmless fixed values and a handle with descriptor -1, so the object
    // owns nothing. What sets it apart from a usable buffer in these tests is its class.
    void* Data() const override { return nullptr; }
    uint32_t Size() const override { return 0; }
    int32_t GetHandle(NativeHandle& handle) const override {
        handle = {-1, 0, 0};
        return 0;
    }
    int32_t Batch() const override { return 1; }
    int32_t Height() const override { return 1; }
    int32_t Width() const override { return 1; }
    ImageFormat Format() const override { return static_cast<ImageFormat>(0); }
    int32_t ColorSpace() const override { return 0; }
    int32_t Rotation() const override { return 0; }
};

class ForeignNn : public INeuralNetworkBuffer {
public:
    void* Data() const override { return nullptr; }
    uint32_t Size() const override { return 0; }
    int32_t GetHandle(NativeHandle& handle) const override {
        handle = {-1, 0, 0};
        return 0;
    }
    const Dimension& GetDimension() const override { return dimension_; }

private:
    // Four dimensions and type 0 form an ordinary description, so a refusal cannot be put down to
    // the dimension count.
    Dimension dimension_ = {static_cast<DataType>(0), {1, 1, 1, 1}};
};

TEST_F(TensorUtilTest, OneInstanceForEveryCallerAndThread) {
    ITensorUtil* util = GetTensorUtilForClient();
    ASSERT_NE(util, nullptr);
    // Eight slots exist before any thread starts and each thread writes only its own, so the
    // vector needs no lock.
    std::vector<ITensorUtil*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = GetTensorUtilForClient(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (ITensorUtil* other : seen) {
        EXPECT_EQ(other, util);
    }
}

TEST_F(TensorUtilTest, ImageRecordByteForByte) {
    auto image = Image(1, 2, 3, 7, 5, 90);
    ASSERT_NE(image, nullptr);
    // Filled beforehand to show that the result replaces the old text instead of being appended to
    // it.
    std::string description = "previous content";
    LogCapture log;
    auto tensors = GetTensorUtilForClient()->ConvertImageBuffers({image}, description);
    ASSERT_EQ(tensors.size(), 1u);
    // Both sides are compared as ITensor pointers, because converting to a base class may shift
    // the address.
    EXPECT_EQ(tensors[0].get(), static_cast<ITensor*>(image.get())) << "the caller's buffer, not a copy";
    // One image record is six words in the order batch, height, width, format, colour space,
    // rotation. That makes 24 bytes, and 24 + 16 gives the 40 checked next.
    EXPECT_EQ(description, Description(1, Words({1, 2, 3, 7, 5, 90})));
    EXPECT_EQ(description.size(), 40u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TensorUtilTest, NeuralNetworkRecordsInListOrder) {
    auto first = Nn({1, 3, 224, 224}, 1);
    auto second = Nn({2, 4, 6, 8}, 9);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string description;
    auto tensors = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({first, second}, description);
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(tensors[0].get(), static_cast<ITensor*>(first.get()));
    EXPECT_EQ(tensors[1].get(), static_cast<ITensor*>(second.get()));
    // A record starts with the data type and continues with the four dimensions. The two types and
    // shapes differ, so swapped records would be noticed.
    EXPECT_EQ(description, Description(2, Words({1, 1, 3, 224, 224, 9, 2, 4, 6, 8})));
}

TEST_F(TensorUtilTest, EmptyListsGiveACountOfZero) {
    // The result for an empty list is 16 bytes, so 100 characters test shrinking and the single
    // "y" further down tests growing.
    std::string description(100, 'x');
    EXPECT_TRUE(GetTensorUtilForClient()->ConvertImageBuffers({}, description).empty());
    EXPECT_EQ(description, Description(0, "")) << "a longer previous content is cut";
    description = "y";
    EXPECT_TRUE(GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({}, description).empty());
    EXPECT_EQ(description, Description(0, ""));
}

TEST_F(TensorUtilTest, RefusesNullAndForeignEntriesWithoutTouchingTheDescription) {
    const std::string imageText =
        "unkown IImageBuffer, must be EngineClientImageBufferImpl, impl is nullptr.";
    const std::string nnText =
        "unkown INeuralNetworkBuffer, must be EngineClientNeuralNetworkBufferImpl, impl is nullptr.";
    auto a = Image(1, 2, 2, 1, 0, 0);
    auto b = Image(1, 4, 4, 2, 0, 0);
    auto n = Nn({1, 1, 1, 1}, 0);
    // The bad entry stands third, behind two valid ones. An untouched description therefore means
    // that the whole list is vetted before anything is written, and the empty result means the
    // valid entries are not returned on their own.
    const std::pair<const char*, ImageList> imageCases[] = {
        {"null third entry", {a, b, nullptr, a}},
        {"foreign third entry", {a, b, std::make_shared<ForeignImage>(), a}},
        {"null only entry", {nullptr}},
    };
    for (const auto& [name, list] : imageCases) {
        LogCapture log;
        std::string description = "untouched";
        EXPECT_TRUE(GetTensorUtilForClient()->ConvertImageBuffers(list, description).empty()) << name;
        EXPECT_EQ(description, "untouched") << name;
        ExpectErrors(log, {imageText}, name);
        // Exactly one line: neither the valid neighbours nor a later stage may add another. ASSERT
        // also guards the indexing that follows.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(
            LineIs(log.Lines()[0].line, "engine_client_tensor_util.cpp", "ConvertImageBuffers", imageText))
            << log.Lines()[0].line;
    }
    const std::pair<const char*, NnList> nnCases[] = {
        {"null third entry", {n, n, nullptr}},
        {"foreign third entry", {n, n, std::make_shared<ForeignNn>()}},
    };
    for (const auto& [name, list] : nnCases) {
        LogCapture log;
        std::string description = "untouched";
        EXPECT_TRUE(GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(list, description).empty()) << name;
        EXPECT_EQ(description, "untouched") << name;
        ExpectErrors(log, {nnText}, name);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(LineIs(log.Lines()[0].line, "engine_client_tensor_util.cpp",
                           "ConvertNeuralNetworkBuffers", nnText))
            << log.Lines()[0].line;
    }
}

TEST_F(TensorUtilTest, FiveDimensionBufferFailsAfterTheRecordsBeforeIt) {
    auto four = Nn({1, 2, 3, 4}, 3);
    // Creation succeeds because only the first four values count towards the size: 2 * 3 * 4 * 5 =
    // 120 bytes. The fifth value becomes an error only when the buffer is converted.
    auto five = Nn({2, 3, 4, 5, 6}, 0);
    ASSERT_NE(four, nullptr);
    ASSERT_NE(five, nullptr);
    LogCapture log;
    std::string description;
    EXPECT_TRUE(GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({four, five}, description).empty());
    ExpectErrors(
        log, {"illegal tensor dimension size", "serialize to buffer failed, tensorInfo:getSrcFunc failed"},
        "five dimensions");
    ASSERT_EQ(log.Lines().size(), 2u);
    // The first message comes from inside a lambda, whose function name is operator(); the second
    // comes from the enclosing conversion once that lambda has reported failure.
    EXPECT_TRUE(LineIs(log.Lines()[0].line, "engine_client_tensor_util.cpp", "operator()",
                       "illegal tensor dimension size"))
        << log.Lines()[0].line;
    EXPECT_TRUE(LineIs(log.Lines()[1].line, "engine_client_tensor_util.cpp", "ConvertNeuralNetworkBuffers",
                       "serialize to buffer failed, tensorInfo:getSrcFunc failed"))
        << log.Lines()[1].line;
    // Resized for two records; the first is written, the tail is not.
    ASSERT_EQ(description.size(), 56u);
    // Three header words and the five words of the first record make 32 bytes. The 40 is already
    // the length for both records, so the header is written before the second one is found
    // unusable. Callers must go by the empty result, since the description has changed.
    EXPECT_EQ(description.substr(0, 32), Words({4, 2, 40, 3, 1, 2, 3, 4}));
    EXPECT_EQ(description.substr(52), std::string(4, '\0'));
}

TEST_F(TensorUtilTest, RecoverIsNotSupported) {
    std::vector<std::shared_ptr<SharedMemoryTensor>> none;
    LogCapture log;
    // Even a well-formed description with no tensors is refused, so the outcome does not depend on
    // the input.
    EXPECT_TRUE(GetTensorUtilForClient()->RecoverImageBuffers(Description(0, ""), none).empty());
    EXPECT_TRUE(GetTensorUtilForClient()->RecoverNeuralNetworkBuffers("garbage", {nullptr, nullptr}).empty());
    ExpectErrors(log,
                 {"RecoverImageBuffers failed, not supported in client side",
                  "RecoverImageBuffers failed, not supported in client side"},
                 "recover");
}

TEST_F(TensorUtilTest, ConcurrentConversionsOfSharedBuffers) {
    constexpr int THREADS = 12;
    constexpr int ROUNDS = 30;
    FdLeakCheck leaks;
    // All threads read this one list and the buffers in it, so converting must leave them
    // unchanged. The image, in contrast, is created anew in every round.
    NnList shared = {Nn({1, 2, 3, 4}, 1), Nn({5, 6, 7, 8}, 2)};
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                auto own = Image(1, t + 1, r + 1, r % 9, t, r);
                std::string imageDescription;
                std::string nnDescription;
                auto images = GetTensorUtilForClient()->ConvertImageBuffers({own}, imageDescription);
                auto nns = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(shared, nnDescription);
                // The values depend on thread and round, so mixed-up results become visible: t = 2
                // and r = 10 must give the words 1, 3, 11, 1, 2, 10.
                std::string expected =
                    Description(1, Words({1, static_cast<uint32_t>(t + 1), static_cast<uint32_t>(r + 1),
                                          static_cast<uint32_t>(r % 9), static_cast<uint32_t>(t),
                                          static_cast<uint32_t>(r)}));
                // A null image is tested for only after the conversion, which refuses null entries
                // by returning an empty list.
                if (own == nullptr || images.size() != 1 || imageDescription != expected || nns.size() != 2 ||
                    nnDescription != Description(2, Words({1, 1, 2, 3, 4, 2, 5, 6, 7, 8}))) {
                    // Each thread writes only its own string and stops at its first mismatch; the
                    // main thread compares them after the join.
                    failures[t] = "thread " + std::to_string(t) + " round " + std::to_string(r);
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
}

}  // namespace
}  // namespace vuna::test
