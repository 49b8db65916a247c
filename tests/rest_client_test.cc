#include <gtest/gtest.h>
TEST(Placeholder, rest_client_test) {}
