#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/XvfbDisplay.hpp"

namespace bexil::testing {

// A test suite with one private X server for all its tests. Where none can
// start, `display_` stays empty and `whyNot_` says why: tests skip with it.
class XvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = XvfbDisplay::start(whyNot_).release(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    static inline XvfbDisplay* display_ = nullptr;
    static inline std::string whyNot_;
};

}  // namespace bexil::testing
