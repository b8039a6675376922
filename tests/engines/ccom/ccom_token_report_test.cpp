// The engine's eToken diagnostics called directly: the argument checks and
// the answer for a type that has no diagnostic.
#include <gtest/gtest.h>

#include "ce_ccm3x.h"
#include "cx_datatypes.h"

using namespace ccom;

TEST(CcomTokenReport, ArgumentsAndUnknownTypes) {
  TCryptoCom3xEngine e;
  int32_t size = 5;
  char16_t out[8] = {u'#'};
  // No directory name, or no public-key file name for the comparison.
  EXPECT_EQ(e.ETokenReport(CX_EXPORT_ETOKEN_REPORT_1, nullptr, 0, 0, nullptr, size), -11);
  EXPECT_EQ(e.ETokenReport(CX_EXPORT_ETOKEN_REPORT_2, (void*)"0A1B/EEEE/", 11, 2, nullptr, size),
            -11);
  EXPECT_EQ(size, 5);
  // Any other type reaching the operation.
  EXPECT_EQ(e.ETokenReport(104, (void*)"0A1B", 5, 0, out, size), -1);
  EXPECT_EQ(e.ETokenReport(100, (void*)"0A1B", 5, 0, out, size), -1);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(out[0], u'#');
}
