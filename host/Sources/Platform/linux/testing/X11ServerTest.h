#pragma once
// A test fixture with a private X server of its own and one connection to
// it; the test is skipped when the server program is not installed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/linux/x11/X11Connection.h"
#include "common/testing/XServer.h"

namespace tolvane::platform::testing {

class X11ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = common::testing::XServer::start(serverOptions(), &why);
        if (!server_) GTEST_SKIP() << why;
        x_ = X11Connection::open(server_->displayName()).valueOr(nullptr);
        ASSERT_TRUE(x_);
    }
    virtual common::testing::XServer::Options serverOptions() const { return {}; }

    std::unique_ptr<common::testing::XServer> server_;
    std::unique_ptr<X11Connection> x_;
};

}  // namespace tolvane::platform::testing
