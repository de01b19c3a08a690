// Every test of this program sees the built-in API base on a dead loopback port and trusts the
// list key of this test process; the settings are read once per process.
#include <stdlib.h>

#include <string>

#include "tests/support/stand_in_service.h"

namespace {

const bool kEnvironmentSet = [] {
  ::setenv("NORTWICK_TEST_SERVICE_HOST", std::string(testing_support::kDeadHost).c_str(), 1);
  ::setenv("NORTWICK_TEST_REGION_PORTAL_HOST", std::string(testing_support::kDeadHost).c_str(), 1);
  ::setenv("NORTWICK_TEST_CONNECTIVITY_CHECK_HOST", std::string(testing_support::kDeadHost).c_str(),
           1);
  ::setenv("NORTWICK_TEST_ENDPOINT_LIST_KEY",
           testing_support::test_endpoint_list_public_key().c_str(), 1);
  return true;
}();

}  // namespace
