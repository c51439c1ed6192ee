/*
 * Checks the answer before a value is stored, then after each stored one, under a scoped machine
 * root.
 */
#include <gtest/gtest.h>

#include "libs/Shutgate/Shutgate.h"
#include "platform/registry.h"
#include "testing/sandbox/Sandbox.h"

TEST(Shutgate, AnswerComesFromTheSettingAndAllowsByDefault) {
  testing_support::ScopedMachineRoot root;
  shutgate::ExitWindow w;
  EXPECT_NE(w.IsSchScrapToday(), 0);
  // "yes" expects 1: text other than "0" or empty counts as done.
  for (auto [value, expected] : {std::pair{"0", 0}, std::pair{"1", 1}, std::pair{"", 0}, std::pair{"yes", 1}}) {
    plat::SetSetting(shutgate::kScrapDoneSetting, value);
    EXPECT_EQ(shutgate::ExitWindow().IsSchScrapToday(), expected) << value;
  }
}
