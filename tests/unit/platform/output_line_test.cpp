/*
 * Starts eight threads that print 300 lines each through printOutputLine while standard output is
 * captured, then compares the lines seen with the lines expected. Both are sets, because the order
 * between threads is open. The byte count catches what a set hides, such as a line printed twice.
 */
#include "platform/output_line.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kw {
namespace {

// Requests print from several threads at once; every line must arrive whole.
TEST(EWSOutputLine, LinesOfConcurrentRequestsArriveWhole) {
  constexpr int threads = 8;
  constexpr int linesPerThread = 300;
  auto lineOf = [](int thread, int i) {
    return "GetFolder fehlgeschlagen: Faden " + std::to_string(thread) + " Zeile " + std::to_string(i) + " " +
           std::string(200, static_cast<char>('a' + thread));
  };

  testing::internal::CaptureStdout();
  {
    // The threads join when the vector leaves this block, so all lines are written before the
    // capture ends.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([t, &lineOf] {
        for (int i = 0; i < linesPerThread; ++i) printOutputLine(lineOf(t, i));
      });
  }
  std::string output = testing::internal::GetCapturedStdout();

  std::set<std::string> expected;
  std::size_t expectedSize = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < linesPerThread; ++i) {
      expected.insert(lineOf(t, i));
      // The added 1 is the newline after each line.
      expectedSize += lineOf(t, i).size() + 1;
    }
  std::set<std::string> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(output.size(), expectedSize);
}

}  // namespace
}  // namespace kw
