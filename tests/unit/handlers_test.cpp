/*
 * Pins the JSON error reply byte for byte, and checks that beginning an operation is refused while
 * another is held and succeeds once that one is released.
 */
#include <gtest/gtest.h>

#include "core/time.h"
#include "handlers/reply.h"

namespace kvr::handlers {
namespace {

TEST(Handlers, JsonErrorIsTheErrorRecord) {
  auto response = jsonError(405, "GET only");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(response.body, "{\"error\":\"GET only\"}\n");
}

TEST(Handlers, ConflictReplyNamesTypeAndStart) {
  state::ResetForTest();
  auto restart = state::TryStartOperation("restart", false, "restarting server");
  ASSERT_TRUE(restart.started);

  // Must run before restart.release(): a refusal carries a reply and an empty release, so there is
  // nothing to give back.
  auto guard = beginHandlerOperation("file_write", false, "writing file");
  EXPECT_FALSE(guard.release);
  ASSERT_TRUE(guard.conflict);
  EXPECT_EQ(guard.conflict->status, 409);
  // Names the holder, not the refused file_write; reusing its started_at keeps the expected text
  // independent of the clock.
  EXPECT_EQ(guard.conflict->body, "{\"error\":\"operation already in progress: restart since " +
                                      FormatRFC3339(restart.operation.started_at) + "\"}\n");
  restart.release();

  auto free_slot = beginHandlerOperation("file_write", false, "writing file");
  ASSERT_TRUE(free_slot.release);
  EXPECT_FALSE(free_slot.conflict);
  free_slot.release();
}

}  // namespace
}  // namespace kvr::handlers
