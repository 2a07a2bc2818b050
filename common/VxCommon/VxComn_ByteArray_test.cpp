/*
 * Google Test cases for ByteArray: construction from bytes, Create's error codes and zero fill,
 * SetData's exact-size rule and Destroy followed by a new Create.
 */
#include "common/VxCommon/VxComn_ByteArray.h"

#include <gtest/gtest.h>

#include <vector>

using VxCommon::ByteArray;

namespace {

TEST(ByteArray, ConstructionFromBytesSetsSizeAndLength) {
    const BYTE bytes[] = {1, 2, 3};
    ByteArray a(bytes, 3);
    ASSERT_NE(a.GetData(), nullptr);
    EXPECT_EQ(a.GetSizeOfArray(), 3u);
    EXPECT_EQ(a.GetLength(), 3u);
    EXPECT_EQ(std::vector<BYTE>(a.GetData(), a.GetData() + 3), std::vector<BYTE>(bytes, bytes + 3));

    // A null source or a zero size yields an empty array and does not fail.
    ByteArray fromNull(nullptr, 3);
    EXPECT_EQ(fromNull.GetData(), nullptr);
    EXPECT_EQ(fromNull.GetSizeOfArray(), 0u);
    ByteArray fromEmpty(bytes, 0);
    EXPECT_EQ(fromEmpty.GetSizeOfArray(), 0u);
}

TEST(ByteArray, CreateRulesAndErrors) {
    ByteArray a;
    // The error starts at 99, so the later check that it is 0 shows that a successful Create
    // overwrote it.
    DWORD error = 99;
    EXPECT_FALSE(a.Create(0, &error));
    EXPECT_EQ(error, 160u);

    ASSERT_TRUE(a.Create(16, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(a.GetSizeOfArray(), 16u);
    EXPECT_EQ(a.GetLength(), 0u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(a.GetData()[i], 0) << "zero-filled at " << i;

    a.GetData()[0] = 0xAB;
    EXPECT_FALSE(a.Create(8, &error));
    EXPECT_EQ(error, 5010u);
    EXPECT_EQ(a.GetSizeOfArray(), 16u) << "a refused Create leaves the data intact";
    EXPECT_EQ(a.GetData()[0], 0xAB);
}

TEST(ByteArray, SetDataCopiesExactlyTheAllocatedSize) {
    ByteArray a;
    ASSERT_TRUE(a.Create(16));
    BYTE source[16];
    for (int i = 0; i < 16; ++i) source[i] = static_cast<BYTE>(i + 1);
    DWORD error = 0;
    // 15 of 16 bytes is refused; a partial copy is never allowed.
    EXPECT_FALSE(a.SetData(source, 15, &error));
    EXPECT_EQ(error, 160u);
    EXPECT_FALSE(a.SetData(nullptr, 16, &error));
    EXPECT_EQ(error, 6u);
    EXPECT_FALSE(a.SetData(source, 0, &error));
    EXPECT_EQ(error, 6u);
    ASSERT_TRUE(a.SetData(source, 16, &error));
    EXPECT_EQ(a.GetLength(), 16u);
    EXPECT_EQ(a.GetData()[15], 16);
}

TEST(ByteArray, DestroyEmptiesAndAllowsANewCreate) {
    ByteArray a;
    DWORD error = 0;
    // Destroy on an array that was never created reports 6.
    EXPECT_FALSE(a.Destroy(&error));
    EXPECT_EQ(error, 6u);
    ASSERT_TRUE(a.Create(4));
    ASSERT_TRUE(a.Destroy(&error));
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetSizeOfArray(), 0u);
    // A destroyed array accepts Create again, here with a different size.
    EXPECT_TRUE(a.Create(8, &error));
    EXPECT_EQ(a.GetSizeOfArray(), 8u);
}

}  // namespace
