#include <gtest/gtest.h>
#include "tests/game/listing.h"
TEST(Listing, Placeholder) {}
