// Fixture for the Vorlink tests: a fresh kernel world, the driver image, and
// one device node (optionally with the test filter below the driver).
#pragma once

#include "KernelTest.h"
#include "TestDrivers.h"

#include <memory>
#include <vector>

namespace vtest {

// Reads a field the driver changes with interlocked operations.
template <typename T> T Load(const T& value) {
    return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}

class VorlinkTest : public ksim::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ResetFilter();
        ResetRig();
    }

    void TearDown() override {
        files.clear();
        KernelTest::TearDown();
    }

    // Builds the node and loads Vorlink on it; returns AddDevice's status.
    NTSTATUS AddVorlink(const ksim::ReaderIdentity& identity = {}, bool withFilter = false) {
        node = std::make_unique<ksim::DeviceNode>(identity);
        if (withFilter) {
            EXPECT_EQ(node->AddDriver(filter), STATUS_SUCCESS);
        }
        return node->AddDriver(vorlink);
    }

    // A started reader, the filter below it.
    void StartReader(const ksim::ReaderIdentity& identity = {}) {
        ASSERT_EQ(AddVorlink(identity, true), STATUS_SUCCESS);
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    }

    ReaderExtension* Reader() { return ReaderFromDevice(node->Top()); }
    SupportExtension* Support() { return Reader()->Support; }

    // Opens the reader through the interface class of the default identity.
    ksim::File& Open(const GUID& cls = ReaderInterface0557) {
        files.push_back(std::make_unique<ksim::File>());
        EXPECT_EQ(files.back()->Open(cls), STATUS_SUCCESS);
        return *files.back();
    }

    ksim::Driver vorlink{L"Vorlink", DriverEntry};
    ksim::Driver filter{L"VorlinkTestFilter", FilterEntry};
    std::unique_ptr<ksim::DeviceNode> node;
    std::vector<std::unique_ptr<ksim::File>> files;
};

} // namespace vtest
