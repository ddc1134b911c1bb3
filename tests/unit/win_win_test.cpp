// The one owner type of Win32 resources: each resource closed once, on every path, never twice.
#include <gtest/gtest.h>

#include "base/win.h"

#include <vector>

namespace {

std::vector<int> closed;

struct RecordClose {
    void operator()(int h) const { closed.push_back(h); }
};
struct NotMinusOne {
    bool operator()(int h) const { return h != -1; }
};
// Like a socket: 0 is a valid value, -1 is none.
using Owner = UniqueAny<int, RecordClose, NotMinusOne, -1>;

TEST(UniqueAny, ClosesEachResourceOnceAndHonoursItsEmptyValue) {
    closed.clear();
    {
        Owner zero(0);
        Owner none;
        EXPECT_TRUE(zero.valid());
        EXPECT_FALSE(none.valid());
        EXPECT_EQ(none.get(), -1);
    }
    EXPECT_EQ(closed, (std::vector<int>{0}));

    closed.clear();
    {
        Owner a(1);
        Owner b(std::move(a));
        EXPECT_FALSE(a.valid());
        Owner c(2);
        c = std::move(b);  // 2 is closed, 1 moves on
        EXPECT_EQ(closed, (std::vector<int>{2}));
        c.reset(3);  // 1 is closed
        EXPECT_EQ(c.release(), 3);
        *c.put() = 4;
        Owner d(5);
        *d.put() = 6;  // 5 is closed before the call writes
    }
    EXPECT_EQ(closed, (std::vector<int>{2, 1, 5, 6, 4}));
}

TEST(UniqueAny, KernelHandleOfEitherInvalidFormIsNeverClosed) {
    UniqueHandle null_handle;
    UniqueHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(null_handle.valid());
    EXPECT_FALSE(invalid.valid());
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid());
    const HANDLE raw = event.get();
    event.reset();
    DWORD flags = 0;
    EXPECT_FALSE(::GetHandleInformation(raw, &flags));  // closed by the reset
}

}  // namespace
