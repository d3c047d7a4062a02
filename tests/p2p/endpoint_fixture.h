#pragma once
// The endpoint tests' fixture: a small world of endpoints and an in-process relay.

#include <gtest/gtest.h>

#include "p2p/p2p_support.h"

class EndpointTest : public ::testing::Test {
 protected:
  p2p_support::World w;
};
