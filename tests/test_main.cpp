// Test programs start here, so they find the source and build folders however they are run.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("KESTRABEL_SOURCE_DIR", KESTRABEL_SOURCE_DIR_DEFAULT, 0);
    ::setenv("KESTRABEL_BINARY_DIR", KESTRABEL_BINARY_DIR_DEFAULT, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
