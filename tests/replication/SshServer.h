// The test fixture's face of SshDaemon (tests/sshd/SshDaemon.h): Start() as a gtest assertion.
#pragma once

#include <gtest/gtest.h>

#include "SshDaemon.h"

namespace quorvel::replication::test {

class SshServer : public SshDaemon {
public:
    ::testing::AssertionResult Start() {
        const std::string failure = SshDaemon::Start();
        if (failure.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure;
    }
};

}  // namespace quorvel::replication::test
