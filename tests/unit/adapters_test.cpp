// The adapter list's read: the size query, the retries while the list grows, and no adapters.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/adapters.h"

namespace {

TEST(Adapters, ListQueryRetriesAGrowingList) {
    struct Case {
        const char* why;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> answers;  // (code, size reported)
        std::optional<std::size_t> want;                               // buffer size, or nothing
    } cases[] = {
        {"read at once", {{kBufferOverflow, 100}, {0, 100}}, 100},
        {"the list grew after the size query",
         {{kBufferOverflow, 100}, {kBufferOverflow, 300}, {0, 300}},
         300},
        {"no adapters", {{kNoData, 0}}, 0},
        {"the read fails", {{kBufferOverflow, 100}, {87, 100}}, std::nullopt},
        {"the list keeps growing",
         {{kBufferOverflow, 100},
          {kBufferOverflow, 200},
          {kBufferOverflow, 300},
          {kBufferOverflow, 400},
          {kBufferOverflow, 500},
          {0, 500}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::size_t i = 0;
        std::vector<std::uint32_t> offered;
        auto got = query_adapter_list([&](void* buffer, std::uint32_t* size) -> std::uint32_t {
            offered.push_back(buffer == nullptr ? 0 : *size);
            const auto [code, reported] = c.answers.at(i++);
            *size = reported;
            return code;
        });
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.want);
        }
        // Each read is offered the size the previous answer reported.
        for (std::size_t k = 1; k < offered.size(); ++k) {
            EXPECT_EQ(offered[k], c.answers[k - 1].second);
        }
    }
}

}  // namespace
