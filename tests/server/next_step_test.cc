// The one rule both transports follow after their connection's core has advanced: every need,
// with output left and without, and the step it leads to.
#include "server/next_step.h"

#include <gtest/gtest.h>

namespace zelbor::server {
namespace {

using http::CoreNeed;

TEST(NextStep, EveryNeedWithAndWithoutOutputLeft) {
  const struct {
    CoreNeed need;
    bool output_left;
    NextStep step;
  } cases[] = {
      // A file is read before anything queued is sent, so that pipelined replies leave
      // together: what is left does not matter.
      {CoreNeed::file, false, NextStep::read_file},
      {CoreNeed::file, true, NextStep::read_file},
      // The connection closes only once its last reply has left for the kernel.
      {CoreNeed::close, false, NextStep::close},
      {CoreNeed::close, true, NextStep::finish_sending},
      // A client that does not read stops being read from.
      {CoreNeed::output, false, NextStep::advance},
      {CoreNeed::output, true, NextStep::wait_for_reader},
      {CoreNeed::yield, false, NextStep::yield},
      {CoreNeed::yield, true, NextStep::yield},
      // Input is read while replies wait for the socket: the core bounds what it buffers.
      {CoreNeed::input, false, NextStep::read},
      {CoreNeed::input, true, NextStep::read},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::Message()
                 << "need " << static_cast<int>(row.need) << ", output left " << row.output_left);
    EXPECT_EQ(next_step(row.need, row.output_left), row.step);
  }
}

} // namespace
} // namespace zelbor::server
