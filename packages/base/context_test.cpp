#include "packages/base/context.h"

#include <gtest/gtest.h>

namespace vumo {
TEST(ContextTest, Placeholder) { EXPECT_FALSE(Context::Background().Done()); }
}
