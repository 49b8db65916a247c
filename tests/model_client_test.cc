#include <gtest/gtest.h>
TEST(Placeholder, model_client_test) {}
