// The engine client as the fault tests drive it: linked into the test itself (so that its calls
// are wrapped), beside a copy of the fake transport in the test's own directory.
#ifndef VUNA_TEST_FAULT_CLIENT_H
#define VUNA_TEST_FAULT_CLIENT_H

#include <memory>
#include <string>
#include <vector>

#include "engine_service.h"
#include "fake_road.h"
#include "fault_injector.h"

namespace vuna::test {

class FaultClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = OpenFake(VUNA_FAULT_ROOT);
        ASSERT_NE(fake_, nullptr);
        fake_->reset();
    }
    void TearDown() override {
        FaultReset();
        fake_->reset();
    }

    static std::shared_ptr<IEngineService> NewClient() {
        std::shared_ptr<IEngineService> client;
        CreateEngineClient("face", "/e.so", client);
        return client;
    }

    // The next Execute answers 0 with one reply file holding `items`.
    void QueueReply(const std::vector<std::string>& items) {
        replies_.push_back(ItemBuffer(items));
        const std::string& bytes = replies_.back();
        FakeReplyFile file{reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size())};
        fake_->queueExecute(0, &file, 1);
    }

    // A client holding the service id 5.
    std::shared_ptr<IEngineService> InitialisedClient() {
        std::shared_ptr<IEngineService> client = NewClient();
        QueueReply({U64Bytes(5)});
        EXPECT_EQ(client->Init(Context{}), 0);
        return client;
    }

    const FakeTransportControl* fake_ = nullptr;
    std::vector<std::string> replies_;
};

}  // namespace vuna::test

#endif
