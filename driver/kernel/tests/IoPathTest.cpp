#include "KernelTest.h"
#include "WdmApi.h"

namespace {
using ksim::KernelTest;
TEST_F(KernelTest, Placeholder) { SUCCEED(); }
} // namespace
