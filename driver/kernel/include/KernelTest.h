// GoogleTest fixture for driver tests on the user-mode kernel: a fresh world per test, and at
// TearDown the end-of-test checks; every violation the test did not consume fails it.
#pragma once

#include "KernelSim.h"

#include <gtest/gtest.h>

namespace ksim {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { ResetWorld(); }
    void TearDown() override {
        EndOfTest();
        for (const Violation& v : TakeViolations()) {
            ADD_FAILURE() << "kernel verifier: " << CheckName(v.check) << ": " << v.message;
        }
    }
    // Asserts that the test provoked this violation, and consumes it.
    static void ExpectViolation(Check check) {
        EXPECT_TRUE(ConsumeViolation(check))
            << "expected verifier check " << CheckName(check) << "; pending:\n"
            << ViolationReport();
    }
};

} // namespace ksim
