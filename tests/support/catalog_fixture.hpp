// The fixture of the catalog tests that go through the fake client: one snapshot of "pc1" holding a
// root and an etc archive, with their file catalogs.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/client_fixture.hpp"

namespace corvanta::testing {

class CatalogLoadTest : public ClientTest {
protected:
    inline static const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";
    static constexpr std::int64_t kMay1 = 1714557600;

    void SetUp() override {
        ClientTest::SetUp();
        add_snapshot(kMay1, R"(["root.pxar","etc.pxar"])",
                     R"({"entries":{"root.pxar":[{"path":"home","type":"d"},{"path":"home/a.txt","type":"f"}],
                                    "etc.pxar":[{"path":"hosts","type":"f"}]}})");
    }
};

}  // namespace corvanta::testing
