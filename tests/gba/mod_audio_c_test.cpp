/*
 * Runs the C caller; a failure shows which check failed.
 */
#include <gtest/gtest.h>

#include "mod_audio_c_calls.h"

namespace {

TEST(ModAudioC, ACProgramCallsEveryEntryPointByItsPlainName) {
  EXPECT_EQ(mod_audio_c_first_failed_check(), 0);
}

}  // namespace
