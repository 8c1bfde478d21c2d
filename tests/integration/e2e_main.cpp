// The main of the end-to-end test programs: every test gets namespaces of
// its own (own_namespaces.h) before its fixture is made, while the process
// still runs one thread. ctest runs one test a process; a run of many tests
// in one process gives each a fresh pair.
#include <gtest/gtest.h>

#include "own_namespaces.h"
#include "zembra_run.h"

namespace {

class OwnNamespacesPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string why = zembra::testing::enter_own_namespaces();
    if (!why.empty()) why = "this test needs a mount and network namespace of its own and cannot have one: " + why;
    zembra::testing::set_namespace_failure(why);
    if (!why.empty()) ADD_FAILURE() << why;
  }
  void OnTestEnd(const ::testing::TestInfo&) override { zembra::testing::leave_own_namespaces(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnNamespacesPerTest);
  return RUN_ALL_TESTS();
}
